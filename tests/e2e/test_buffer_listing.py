"""A program that lists the slots only with a buffer (it never asks for the
list length) sees cards leave, come back and be swapped. Once the card is
taken out its slot leaves the token slots within a few seconds, keeps its
id, reports no token, and the session on it ends with CKR_DEVICE_REMOVED.
The card put back is listed again under the same id and a new session
signs. After a swap (another card in the reader) the old session's
signature answers CKR_DEVICE_REMOVED, not a device error for ever, and the
new card is listed and signs. A token watcher that calls nothing but the
buffer listing and C_GetTokenInfo of each listed slot, every 50 ms, lists
both tokens again within a few seconds of their cards' return after each
of five pcscd restarts in a row (one reader entry, a card in each of its
readers), also when no service answers for a while between the old pcscd
and the new one. The module is driven through its exported functions directly, as
a C program would."""
import ctypes
import subprocess
import sys
import threading
import time

import vcard

CKR_OK = 0x00
CKR_DEVICE_REMOVED = 0x32
CKR_TOKEN_NOT_PRESENT = 0xE0
CKR_SESSION_HANDLE_INVALID = 0xB3
CKF_TOKEN_PRESENT = 0x1
CKF_SERIAL_SESSION = 0x4
CKF_RW_SESSION = 0x2
CKU_USER = 1
CKA_CLASS = 0x0
CKO_PRIVATE_KEY = 3
CKM_DSTU4145_GOST34311 = 0x80420032
SLOT_INFO_FLAGS = 96  # offset of flags in CK_SLOT_INFO
WAIT = 5.0            # seconds a card event may take to show

ULONG = ctypes.c_ulong


class Attribute(ctypes.Structure):
    _fields_ = [("type", ULONG), ("value", ctypes.c_void_p), ("length", ULONG)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", ULONG), ("parameter", ctypes.c_void_p), ("length", ULONG)]


class Module:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name in ("C_Initialize", "C_Finalize", "C_GetSlotList", "C_GetSlotInfo",
                     "C_GetTokenInfo", "C_OpenSession", "C_CloseSession", "C_Login",
                     "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_SignInit",
                     "C_Sign"):
            getattr(self.lib, name).restype = ULONG
        self.call("C_Initialize", None)

    def call(self, name, *args):
        return getattr(self.lib, name)(*args)

    def token_slots(self):
        """The token slots, by one buffer call."""
        slots = (ULONG * 8)()
        count = ULONG(8)
        rv = self.call("C_GetSlotList", ctypes.c_ubyte(1), slots, ctypes.byref(count))
        if rv != CKR_OK:
            raise RuntimeError(f"C_GetSlotList gave {rv:#x}")
        return list(slots[:count.value])

    def token_present(self, slot):
        info = ctypes.create_string_buffer(128)
        rv = self.call("C_GetSlotInfo", ULONG(slot), info)
        flags = ULONG.from_buffer(info, SLOT_INFO_FLAGS).value
        return rv, bool(flags & CKF_TOKEN_PRESENT)

    def token_info(self, slot):
        return self.call("C_GetTokenInfo", ULONG(slot), ctypes.create_string_buffer(256))

    def logged_in_session(self, slot):
        session = ULONG(0)
        rv = self.call("C_OpenSession", ULONG(slot), ULONG(CKF_SERIAL_SESSION | CKF_RW_SESSION),
                       None, None, ctypes.byref(session))
        if rv != CKR_OK:
            raise RuntimeError(f"C_OpenSession({slot}) gave {rv:#x}")
        pin = vcard.PIN.encode()
        rv = self.call("C_Login", session, ULONG(CKU_USER), pin, ULONG(len(pin)))
        if rv != CKR_OK:
            raise RuntimeError(f"C_Login gave {rv:#x}")
        return session

    def signing_key(self, session):
        klass = ULONG(CKO_PRIVATE_KEY)
        template = Attribute(CKA_CLASS, ctypes.cast(ctypes.byref(klass), ctypes.c_void_p),
                             ctypes.sizeof(klass))
        key, found = ULONG(0), ULONG(0)
        self.call("C_FindObjectsInit", session, ctypes.byref(template), ULONG(1))
        self.call("C_FindObjects", session, ctypes.byref(key), ULONG(1), ctypes.byref(found))
        self.call("C_FindObjectsFinal", session)
        if found.value != 1:
            raise RuntimeError("no private key")
        return key

    def sign(self, session, key):
        """The result of one signature (C_SignInit's when that fails)."""
        mechanism = Mechanism(CKM_DSTU4145_GOST34311, None, 0)
        rv = self.call("C_SignInit", session, ctypes.byref(mechanism), key)
        if rv != CKR_OK:
            return rv
        data = b"a message"
        signature = (ctypes.c_ubyte * 64)()
        length = ULONG(64)
        return self.call("C_Sign", session, data, ULONG(len(data)), signature,
                         ctypes.byref(length))


def until(condition):
    """Whether condition() comes true within WAIT seconds, asked every 0.1 s."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def signs(module, slot, failures, what):
    try:
        session = module.logged_in_session(slot)
        rv = module.sign(session, module.signing_key(session))
    except RuntimeError as e:
        failures.append(f"{what}: {e}")
        return None
    if rv != CKR_OK:
        failures.append(f"{what}: the signature gave {rv:#x}")
    return session


class TokenWatcher:
    """A thread that calls C_GetSlotList(CK_TRUE, buffer) and C_GetTokenInfo of
    each listed slot every 50 ms, and nothing else (ctypes lets Python's lock
    go during a call). seen(slots) is the first time, after a given moment,
    at which it listed exactly those slots with every token answering."""

    PERIOD = 0.05

    def __init__(self, module):
        self.module = module
        self.lock = threading.Lock()
        self.rounds = []  # (time, slots, token info results)
        self.errors = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                slots = self.module.token_slots()
            except RuntimeError as e:
                with self.lock:
                    self.errors.append(str(e))
                slots = []
            infos = [self.module.token_info(slot) for slot in slots]
            with self.lock:
                self.rounds.append((time.monotonic(), slots, infos))
            time.sleep(self.PERIOD)

    def seen(self, slots, after):
        with self.lock:
            for when, listed, infos in self.rounds:
                if when > after and listed == slots and all(rv == CKR_OK for rv in infos):
                    return when
        return None

    def wait_for(self, slots, after, limit):
        """Seconds from after until the watcher lists slots, or None."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            when = self.seen(slots, after)
            if when is not None:
                return when - after
            time.sleep(self.PERIOD)
        when = self.seen(slots, after)
        return None if when is None else when - after

    def stop(self):
        self.done.set()
        self.thread.join()


WATCHED = 2.0  # seconds the watcher lists both tokens before each restart
# Per restart: seconds between the old pcscd's end and the new one's start,
# and seconds the cards stay away after it. Whether the watcher's check
# meets the moment without any service in a plain restart (some tens of
# milliseconds) is a matter of timing; a service down for longer than the
# check's 250 ms interval is met for certain.
RESTARTS = ((0, 2.0), (0.5, 3.0), (0, 4.0), (1.0, 2.5), (0, 3.5))


def restarts_seen(failures):
    """pcscd restarted five times under a token watcher; returns the seconds
    each return of the cards took to show."""
    figures = []
    with vcard.Card() as card0, vcard.Card(port=vcard.PORT1) as card1:
        module = Module(vcard.MODULE)
        slots = module.token_slots()
        if len(slots) != 2:
            failures.append(f"restarts: token slots {slots}")
            return figures
        watcher = TokenWatcher(module)
        try:
            for restart, (down, away) in enumerate(RESTARTS):
                if watcher.wait_for(slots, time.monotonic() - TokenWatcher.PERIOD, WAIT) is None:
                    failures.append(f"restart {restart}: the watcher did not list {slots} before it")
                    break
                time.sleep(WATCHED)
                # The cards end with their connections to the old service.
                subprocess.run([vcard.STACK, "pcscd", "restart", str(down)], check=True,
                               timeout=30)
                card0.inserted = card1.inserted = False
                time.sleep(away)
                card0.insert()
                card1.insert()
                back = time.monotonic()
                took = watcher.wait_for(slots, back, WAIT)
                if took is None:
                    with watcher.lock:
                        last = watcher.rounds[-1][1:] if watcher.rounds else None
                    failures.append(f"restart {restart}: the watcher did not list {slots} within "
                                    f"{WAIT} s of the cards' return (it last saw {last})")
                    break
                figures.append(took)
        finally:
            watcher.stop()
        if watcher.errors:
            failures.append(f"the watcher's listings failed: {sorted(set(watcher.errors))}")
        module.call("C_Finalize", None)
    return figures


def main():
    vcard.ensure_stack()
    failures = []
    with vcard.Card() as card, vcard.Card(port=vcard.PORT1):
        module = Module(vcard.MODULE)
        slots = module.token_slots()
        if len(slots) != 2:
            failures.append(f"token slots {slots}")
            return vcard.report(failures)
        first, second = slots
        session = signs(module, first, failures, "before the removal")

        card.remove()
        if not until(lambda: module.token_slots() == [second]):
            failures.append(f"after the removal the token slots are {module.token_slots()}")
        if module.token_present(first) != (CKR_OK, False):
            failures.append(f"slot info after the removal: {module.token_present(first)}")
        rv = module.token_info(first)
        if rv != CKR_TOKEN_NOT_PRESENT:
            failures.append(f"token info after the removal gave {rv:#x}")
        rv = module.sign(session, ULONG(1))
        if rv not in (CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID):
            failures.append(f"the removed card's session gave {rv:#x}")

        card.insert()
        if not until(lambda: module.token_slots() == [first, second]):
            failures.append(f"after the return the token slots are {module.token_slots()}")
        session = signs(module, first, failures, "after the return")

        # Another card in the same reader, put in before the module makes
        # another call: to the module a swap.
        key = module.signing_key(session) if session else ULONG(1)
        replacement = vcard.Card()
        try:
            card.remove()
            replacement.insert()
            rv = module.sign(session, key)
            if rv != CKR_DEVICE_REMOVED:
                failures.append(f"the swapped card's session gave {rv:#x}")
            if not until(lambda: module.token_slots() == [first, second]):
                failures.append(f"after the swap the token slots are {module.token_slots()}")
            signs(module, first, failures, "after the swap")
            module.call("C_Finalize", None)
        finally:
            replacement.__exit__(None, None, None)

    figures = restarts_seen(failures)
    if figures:
        print("tokens listed again after each restart, seconds after the cards' return: " +
              ", ".join(f"{took:.2f}" for took in figures))
    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
