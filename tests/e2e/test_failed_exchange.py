"""A reader fails one exchange inside a signature's transaction: the
signature command of C_Sign answers SCARD_W_RESET_CARD (a reset in the middle
of the sequence) or SCARD_E_NOT_TRANSACTED (an exchange that did not happen),
through a library preloaded into the signing process. C_Sign answers
CKR_DEVICE_ERROR within a second, the same session signs again at once, and
another process signs while the first still holds its session: nothing waits
for the reader the failed transaction held. Every process runs under an
alarm, so a wedge fails the test instead of hanging it."""
import os
import signal
import subprocess
import sys
import time

import PyKCS11

import vcard

CKM_DSTU4145_GOST34311 = 0x80420032
MECH = PyKCS11.Mechanism(CKM_DSTU4145_GOST34311, None)
FAULTS = {"SCARD_W_RESET_CARD": 0x80100068, "SCARD_E_NOT_TRANSACTED": 0x80100016}
SIGNATURE_COMMAND = "002A9E9A"  # PERFORM SECURITY OPERATION: COMPUTE DIGITAL SIGNATURE
ALARM = 10   # seconds a process may run
LIMIT = 15   # seconds the script waits for one


def signer():
    """Logs in and returns (session, sign), where sign(tag) signs a message,
    checks the signature and returns (result, seconds): "ok" or the error."""
    lib, [slot] = vcard.token_slots()
    session = vcard.open_session(lib, slot, pin=vcard.PIN)
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                               (PyKCS11.CKA_SIGN, True)])[0]
    key_id = bytes(session.getAttributeValue(key, [PyKCS11.CKA_ID])[0])
    public = vcard.find(session, PyKCS11.CKO_PUBLIC_KEY, key_id=key_id)[0]

    def sign(tag):
        message = f"{tag} {os.getpid()}".encode()
        started = time.monotonic()
        try:
            signature = session.sign(key, message, MECH)
        except PyKCS11.PyKCS11Error as e:
            return PyKCS11.CKR.get(e.value, hex(e.value)), time.monotonic() - started
        took = time.monotonic() - started
        if not session.verify(public, message, signature, MECH):
            return "a signature that does not verify", took
        return "ok", took

    return lib, session, sign


def faulty_child():
    """Signs with one signature command failed by the preloaded library, then
    signs again; prints "ready" and waits for a line on stdin before it logs
    out and exits."""
    failures = []
    lib, session, sign = signer()
    result, took = sign("failed")
    if result != "CKR_DEVICE_ERROR":
        failures.append(f"the failed exchange gave {result}, expected CKR_DEVICE_ERROR")
    if took > 1.0:
        failures.append(f"the failed signature took {took:.2f} s")
    result, _ = sign("again")
    if result != "ok":
        failures.append(f"the next signature of the same session gave {result}")
    print("ready", flush=True)
    sys.stdin.readline()
    session.logout()
    session.closeSession()
    return vcard.report(failures)


def plain_child():
    """Another program: logs in and signs once."""
    lib, session, sign = signer()
    result, _ = sign("other")
    session.logout()
    session.closeSession()
    return vcard.report([] if result == "ok" else [f"its signature gave {result}"])


def spawn(role, fault=None):
    env = dict(os.environ)
    if fault is not None:
        env.update(LD_PRELOAD=os.environ["LUMVARIN_TRANSMIT_FAULT"],
                   TRANSMIT_FAULT_CODE=hex(fault), TRANSMIT_FAULT_NTH="1",
                   TRANSMIT_FAULT_PREFIX=SIGNATURE_COMMAND)
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), role], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def finish(process, what, failures):
    """Waits for process; returns False when it had to be killed."""
    try:
        out, _ = process.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        failures.append(f"{what} did not finish")
        return False
    if process.returncode == -signal.SIGALRM:
        failures.append(f"{what} hung until its {ALARM} s alarm")
        return False
    if process.returncode != 0:
        failures.append(f"{what} exited with {process.returncode}: {out.strip()}")
    return True


def one_fault(name, code, failures):
    """Returns False when a process hung."""
    faulty = spawn("faulty", code)
    ready = faulty.stdout.readline().strip()  # the child's alarm bounds this wait
    if ready != "ready":
        failures.append(f"{name}: the failing process never got ready ({ready!r})")
        finish(faulty, f"{name}: the failing process", failures)
        return False
    fine = finish(spawn("plain"), f"{name}: another process", failures)
    faulty.stdin.write("done\n")
    faulty.stdin.flush()
    return finish(faulty, f"{name}: the failing process", failures) and fine


def main():
    if len(sys.argv) > 1:
        signal.alarm(ALARM)  # the default action ends a process stuck in any call
        return faulty_child() if sys.argv[1] == "faulty" else plain_child()
    vcard.ensure_stack()
    failures = []
    hung = False
    with vcard.Card():
        for name, code in FAULTS.items():
            if not one_fault(name, code, failures):
                hung = True
                break
    if hung:
        # A reader wedged by a transaction pcscd never ended stays locked for
        # every program: the later tests get a new pcscd.
        subprocess.run([vcard.STACK, "pcscd", "restart"], timeout=60)
    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
