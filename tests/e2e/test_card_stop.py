"""One card stops answering (its process is stopped with SIGSTOP) while a call
of this process is inside one of its commands: C_Sign, C_Login, a slot
listing, C_CreateObject, C_DestroyObject, C_GenerateKeyPair, C_DeriveKey.
Meanwhile every call on the other card is timed (token information, the
slot list, a digest, a search, a logout and login, a signature, an object
made and destroyed): each must return within 0.2 s, the issue's bound, where
a call that waits for the stopped card takes the whole stop. Once the card
runs again, the stopped call ends as it would have.

The slot listing is stopped in again and again (the stall it guards
against came in one run of five), and so is the first listing after
C_Initialize, which must not hide the other card either: a thread of the
other card gets its token counted, listed and described.

PyKCS11 keeps Python's interpreter lock during a call, so the calls here go
through ctypes, which lets it go; PyKCS11 only sets up and finds objects."""
import ctypes
import os
import signal
import sys
import threading
import time

import PyKCS11

import vcard

BOUND = 0.2     # seconds any call on the other card may take
SETTLE = 0.5    # time the stopped call gets to reach its card command
STOP_LIMIT = 3  # seconds a card stays stopped at most, whatever waits for it
HELD_LIMIT = 30  # seconds the stopped call may take once its card runs again
# A stall that comes in one run of five goes unseen in n runs with a chance
# of 0.8^n: 21 runs leave it under 1 % (0.92 %).
LISTING_RUNS = 21
# The first listing after C_Initialize hid the other card every time.
FIRST_LISTING_RUNS = 5

CKM_DSTU4145_GOST34311 = 0x80420032
CKM_KEY_PAIR_GEN = 0x80420042
CKM_DSTU4145_DERIVE = 0x80420044
CKD_GOST34311_KDF = 0x80420211
CKK_GOST28147 = 0x32

ULONG = ctypes.c_ulong


class Attribute(ctypes.Structure):
    _fields_ = [("type", ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", ULONG)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", ULONG), ("pParameter", ctypes.c_void_p),
                ("ulParameterLen", ULONG)]


class Ecdh1DeriveParams(ctypes.Structure):
    _fields_ = [("kdf", ULONG), ("ulSharedDataLen", ULONG), ("pSharedData", ctypes.c_void_p),
                ("ulPublicDataLen", ULONG), ("pPublicData", ctypes.c_void_p)]


class Template:
    """A CK_ATTRIBUTE array that keeps its values alive."""

    def __init__(self, entries):
        self._values = []
        self.array = (Attribute * max(1, len(entries)))()
        for i, (kind, value) in enumerate(entries):
            if isinstance(value, bool):
                raw = bytes([1 if value else 0])
            elif isinstance(value, int):
                raw = value.to_bytes(ctypes.sizeof(ULONG), sys.byteorder)
            elif isinstance(value, str):
                raw = value.encode()
            else:
                raw = bytes(value)
            buffer = ctypes.create_string_buffer(raw, len(raw))
            self._values.append(buffer)
            self.array[i] = Attribute(kind, ctypes.cast(buffer, ctypes.c_void_p), len(raw))
        self.count = len(entries)


class Module:
    """The C_* calls of the loaded module, without Python's lock held."""

    CALLS = ("C_Initialize", "C_Finalize", "C_GetTokenInfo", "C_GetSlotList", "C_Login", "C_Logout", "C_SignInit", "C_Sign",
             "C_DigestInit", "C_Digest", "C_FindObjectsInit", "C_FindObjects",
             "C_FindObjectsFinal", "C_CreateObject", "C_DestroyObject", "C_GenerateKeyPair",
             "C_DeriveKey")

    def __init__(self, path):
        # The library PyKCS11 loaded: the same module state.
        self.c = ctypes.CDLL(path)
        for call in self.CALLS:
            getattr(self.c, call).restype = ULONG

    def initialize_again(self):
        return self.c.C_Finalize(None) or self.c.C_Initialize(None)

    def mechanism(self, kind, parameter=None, length=0):
        return Mechanism(kind, ctypes.cast(parameter, ctypes.c_void_p) if parameter else None,
                         length)

    def token_info(self, slot):
        info = ctypes.create_string_buffer(512)  # more than a CK_TOKEN_INFO
        return self.c.C_GetTokenInfo(ULONG(slot), info)

    def slot_count(self, with_buffer):
        count = ULONG(0)
        rv = self.c.C_GetSlotList(ctypes.c_ubyte(1), None, ctypes.byref(count))
        if rv == 0 and with_buffer:
            slots = (ULONG * 16)()
            count = ULONG(16)
            rv = self.c.C_GetSlotList(ctypes.c_ubyte(1), slots, ctypes.byref(count))
        return rv

    def login(self, session):
        pin = vcard.PIN.encode()
        return self.c.C_Login(ULONG(session), ULONG(PyKCS11.CKU_USER), pin, ULONG(len(pin)))

    def logout(self, session):
        return self.c.C_Logout(ULONG(session))

    def sign_init(self, session, key):
        m = self.mechanism(CKM_DSTU4145_GOST34311)
        return self.c.C_SignInit(ULONG(session), ctypes.byref(m), ULONG(key))

    def sign(self, session, message=b"a message to sign"):
        signature = ctypes.create_string_buffer(256)
        length = ULONG(256)
        return self.c.C_Sign(ULONG(session), message, ULONG(len(message)), signature,
                             ctypes.byref(length))

    def digest(self, session, message=b"abc"):
        m = self.mechanism(PyKCS11.CKM_SHA256)
        rv = self.c.C_DigestInit(ULONG(session), ctypes.byref(m))
        if rv != 0:
            return rv
        out = ctypes.create_string_buffer(64)
        length = ULONG(64)
        return self.c.C_Digest(ULONG(session), message, ULONG(len(message)), out,
                               ctypes.byref(length))

    def search(self, session):
        rv = self.c.C_FindObjectsInit(ULONG(session), None, ULONG(0))
        if rv != 0:
            return rv
        found = (ULONG * 32)()
        count = ULONG(0)
        rv = self.c.C_FindObjects(ULONG(session), found, ULONG(32), ctypes.byref(count))
        final = self.c.C_FindObjectsFinal(ULONG(session))
        return rv or final

    def create(self, session, label, out=None):
        t = Template([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                      (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_APPLICATION, "e2e"),
                      (PyKCS11.CKA_VALUE, b"written while the other card stood still")])
        handle = ULONG(0)
        rv = self.c.C_CreateObject(ULONG(session), t.array, ULONG(t.count), ctypes.byref(handle))
        if out is not None:
            out.append(handle.value)
        return rv

    def destroy(self, session, handle):
        return self.c.C_DestroyObject(ULONG(session), ULONG(handle))

    def generate(self, session, ec_params):
        m = self.mechanism(CKM_KEY_PAIR_GEN)
        public = Template([(PyKCS11.CKA_EC_PARAMS, ec_params)])
        private = Template([])
        pub, priv = ULONG(0), ULONG(0)
        return self.c.C_GenerateKeyPair(ULONG(session), ctypes.byref(m), public.array,
                                        ULONG(public.count), private.array, ULONG(0),
                                        ctypes.byref(pub), ctypes.byref(priv))

    def derive(self, session, base, peer_point):
        point = ctypes.create_string_buffer(peer_point, len(peer_point))
        params = Ecdh1DeriveParams(CKD_GOST34311_KDF, 0, None, len(peer_point),
                                   ctypes.cast(point, ctypes.c_void_p))
        m = Mechanism(CKM_DSTU4145_DERIVE, ctypes.cast(ctypes.pointer(params), ctypes.c_void_p),
                      ctypes.sizeof(params))
        t = Template([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                      (PyKCS11.CKA_KEY_TYPE, CKK_GOST28147), (PyKCS11.CKA_WRAP, True),
                      (PyKCS11.CKA_UNWRAP, True)])
        key = ULONG(0)
        return self.c.C_DeriveKey(ULONG(session), ctypes.byref(m), ULONG(base), t.array,
                                  ULONG(t.count), ctypes.byref(key))


def card_pid(port):
    with open(os.path.join(os.environ["STACK_DIR"], "cards", f"{port}.pid")) as f:
        return int(f.read().strip())


def handle_of(objects):
    [found] = objects
    return int(found.value())


def name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def other_card_calls(module, slot, session, key):
    """(name, call) for each call on the other card; each returns a CK_RV."""
    made = []
    return [
        ("C_GetTokenInfo", lambda: module.token_info(slot)),
        ("C_GetSlotList (buffer)", lambda: module.slot_count(True)),
        ("C_GetSlotList (length)", lambda: module.slot_count(False)),
        ("C_Digest", lambda: module.digest(session)),
        ("C_FindObjects", lambda: module.search(session)),
        ("C_Logout", lambda: module.logout(session)),
        ("C_Login", lambda: module.login(session)),
        ("C_SignInit", lambda: module.sign_init(session, key)),
        ("C_Sign", lambda: module.sign(session)),
        ("C_CreateObject", lambda: module.create(session, "other card", made)),
        ("C_DestroyObject", lambda: module.destroy(session, made.pop() if made else 0)),
    ]


def listing_calls(module, slot):
    """(name, call) for the listing calls of a thread of the other card, whose
    token is slot: each returns 0 when it answered CKR_OK with that token
    counted or listed, else what went wrong."""
    def length():
        count = ULONG(0)
        rv = module.c.C_GetSlotList(ctypes.c_ubyte(1), None, ctypes.byref(count))
        return rv or (0 if count.value >= 1 else "no token counted")

    def buffer():
        listed = (ULONG * 16)()
        count = ULONG(16)
        rv = module.c.C_GetSlotList(ctypes.c_ubyte(1), listed, ctypes.byref(count))
        return rv or (0 if slot in listed[:count.value] else f"listed {listed[:count.value]}")

    return [
        ("C_GetSlotList (length)", length),
        ("C_GetSlotList (buffer)", buffer),
        ("C_GetTokenInfo", lambda: module.token_info(slot)),
    ]


def timed_round(calls):
    """Runs every call once; returns {name: seconds} and the failures."""
    times, failures = {}, []
    for what, call in calls:
        started = time.perf_counter()
        rv = call()
        times[what] = time.perf_counter() - started
        if rv != 0:
            failures.append(f"{what} on the other card: "
                            f"{rv if isinstance(rv, str) else name(rv)}")
    return times, failures


def stopped_case(what, held_call, card, calls):
    """Stops card, runs held_call (which reaches it) in a thread, times the
    other card's calls, lets the card go on. Returns (times, failures)."""
    pid = card_pid(card.port)
    result = {}
    os.kill(pid, signal.SIGSTOP)
    # A call on the other card that waits for this one would wait for ever.
    released = threading.Event()

    def let_go():
        released.set()
        os.kill(pid, signal.SIGCONT)

    release = threading.Timer(STOP_LIMIT, let_go)
    release.start()
    try:
        holder = threading.Thread(target=lambda: result.setdefault("rv", held_call()),
                                  daemon=True)
        holder.start()
        time.sleep(SETTLE)
        if "rv" in result:
            # It never reached the card; a slot listing now would list the
            # stopped card itself.
            return {}, [f"{what}: ended before its card went on ({name(result['rv'])})"]
        times, round_failures = timed_round(calls)
        failures = [f"{what}: {f}" for f in round_failures]
        if "rv" in result and not released.is_set():
            failures.append(f"{what}: ended while its card was stopped ({name(result['rv'])})")
    finally:
        release.cancel()
        os.kill(pid, signal.SIGCONT)
    holder.join(HELD_LIMIT)
    if holder.is_alive():
        failures.append(f"{what}: still running {HELD_LIMIT} s after its card went on")
    elif result.get("rv") != 0:
        failures.append(f"{what}: answered {name(result.get('rv'))} once its card went on")
    return times, failures


def run_case(what, prepare, held_call, card, calls, failures, figures):
    """One stopped case (prepare, when given, runs first and answers 0):
    appends its failures, and (what, slowest call, its seconds, all calls'
    seconds) to figures."""
    if prepare is not None:
        rv = prepare()
        if rv:
            failures.append(f"{what}: setup answered {name(rv)}")
            return
    # A round whose slowest call misses the bound by little (a loaded
    # machine) is run once more; a call that waited for the stopped card
    # takes seconds.
    for attempt in (1, 2):
        times, case_failures = stopped_case(what, held_call, card, calls)
        slowest = max(times, key=times.get) if times else None
        if (case_failures or slowest is None or not BOUND < times[slowest] < 1.0 or
                attempt == 2):
            break
        if prepare is not None and prepare():
            break
        print(f"note: {what}: {slowest} took {times[slowest]:.3f} s; once more")
    failures += case_failures
    if slowest is not None:
        figures.append((what, slowest, times[slowest], sum(times.values())))
        if times[slowest] > BOUND:
            failures.append(f"{what}: {slowest} on the other card took "
                            f"{times[slowest]:.3f} s (bound {BOUND} s)")


def main():
    vcard.ensure_stack()
    failures = []
    figures, listing_figures, first_figures = [], [], []
    with vcard.Card() as card0, vcard.Card(port=vcard.PORT1) as card1:
        lib, slots = vcard.token_slots(2)
        module = Module(vcard.MODULE)
        s0 = vcard.open_session(lib, slots[0], pin=vcard.PIN)
        s1 = vcard.open_session(lib, slots[1], pin=vcard.PIN)
        h0, h1 = int(s0.session.value()), int(s1.session.value())
        key0 = handle_of(vcard.find(s0, PyKCS11.CKO_PRIVATE_KEY, label="Signature 257-0"))
        key1 = handle_of(vcard.find(s1, PyKCS11.CKO_PRIVATE_KEY, label="Signature 257-0"))
        [signing_public] = vcard.find(s0, PyKCS11.CKO_PUBLIC_KEY, label="Signature 257-0")
        ec_params = bytes(s0.getAttributeValue(signing_public, [PyKCS11.CKA_EC_PARAMS])[0])
        agreement = handle_of(vcard.find(s0, PyKCS11.CKO_PRIVATE_KEY, label="KeyAgreement 431-0"))
        [agreement_public] = vcard.find(s0, PyKCS11.CKO_PUBLIC_KEY, label="KeyAgreement 431-0")
        # The card's own point stands in for a peer's: a point of the group.
        peer_point = bytes(s0.getAttributeValue(agreement_public, [PyKCS11.CKA_EC_POINT])[0])
        made = []

        cases = [
            ("C_Sign", lambda: module.sign_init(h0, key0), lambda: module.sign(h0)),
            ("C_Login", lambda: module.logout(h0), lambda: module.login(h0)),
            ("a slot listing", None, lambda: module.slot_count(False)),
            ("C_CreateObject", None, lambda: module.create(h0, "made while stopped")),
            ("C_DestroyObject", lambda: module.create(h0, "to destroy", made),
             lambda: module.destroy(h0, made.pop() if made else 0)),
            ("C_GenerateKeyPair", None, lambda: module.generate(h0, ec_params)),
            ("C_DeriveKey", None, lambda: module.derive(h0, agreement, peer_point)),
        ]
        calls = other_card_calls(module, slots[1], h1, key1)
        for what, prepare, held_call in cases:
            print(f"card stopped in {what} ...", flush=True)
            run_case(what, prepare, held_call, card0, calls, failures, figures)

        listing = listing_calls(module, slots[1])
        print(f"card stopped in a slot listing, {LISTING_RUNS} times ...", flush=True)
        for run in range(LISTING_RUNS):
            run_case(f"a slot listing, run {run + 1}", None, lambda: module.slot_count(False),
                     card0, listing, failures, listing_figures)
        s0.closeSession()
        s1.logout()
        s1.closeSession()

        # No session is open, so a new initialisation may come; the stopped
        # length query is the first listing after it.
        print(f"card stopped in the first listing, {FIRST_LISTING_RUNS} times ...", flush=True)
        for run in range(FIRST_LISTING_RUNS):
            run_case(f"the first listing after C_Initialize, run {run + 1}",
                     module.initialize_again, lambda: module.slot_count(False), card0, listing,
                     failures, first_figures)
    for what, slowest, seconds, total in figures:
        print(f"card stopped in {what}: slowest call on the other card {slowest} "
              f"{seconds * 1000:.1f} ms, all {len(calls)} calls {total * 1000:.1f} ms")
    for what, runs in (("a slot listing", listing_figures),
                       ("the first listing after C_Initialize", first_figures)):
        if runs:
            slowest = max(seconds for _, _, seconds, _ in runs)
            print(f"card stopped in {what}, {len(runs)} runs: slowest listing call on the "
                  f"other card {slowest * 1000:.1f} ms")
    with open("/proc/loadavg") as f:
        print("load:", f.read().strip())
    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
