"""Two programs on one card. One process signs in a loop while another loads
the module, lists the slots, logs in, lists its objects, logs out and exits
(its module resets the card at the logout and at the exit): every signature
of the first process succeeds, and the last one verifies. Then three
processes sign side by side and the first of them exits early: the other
two go on signing without a failure."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import PyKCS11

import vcard

CKM_DSTU4145_GOST34311 = 0x80420032
MECH = PyKCS11.Mechanism(CKM_DSTU4145_GOST34311, None)
LIMIT = 40  # seconds any loop may take


def name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def signing_key(session):
    return session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                                (PyKCS11.CKA_SIGN, True)])[0]


class Signer:
    """A logged-in session of this process and its signing loop's record."""

    def __init__(self, tag):
        self.tag = tag
        self.lib, [slot] = vcard.token_slots()
        self.session = vcard.open_session(self.lib, slot, pin=vcard.PIN)
        self.key = signing_key(self.session)
        self.signed = 0
        self.failed = 0
        self.first_failure = None
        self.failures = []

    def sign_once(self):
        message = f"{self.tag} message {self.signed}".encode()
        try:
            signature = bytes(self.session.sign(self.key, message, MECH))
        except PyKCS11.PyKCS11Error as e:
            self.failed += 1
            self.first_failure = self.first_failure or f"after {self.signed} signatures: {e}"
            return None
        self.signed += 1
        return message, signature

    def verify(self, message, signature):
        key_id = bytes(self.session.getAttributeValue(self.key, [PyKCS11.CKA_ID])[0])
        public = vcard.find(self.session, PyKCS11.CKO_PUBLIC_KEY, key_id=key_id)[0]
        if not self.session.verify(public, message, PyKCS11.ckbytelist(signature), MECH):
            self.failures.append(f"{self.tag}: the last signature does not verify")

    def close(self):
        if self.failed:
            self.failures.append(f"{self.tag}: {self.failed} signatures failed, "
                                 f"the first {self.first_failure}")
        self.session.logout()
        self.session.closeSession()
        self.lib = None


def wait_for(condition):
    started = time.monotonic()
    while not condition():
        if time.monotonic() - started > LIMIT:
            return False
        time.sleep(0.01)
    return True


def child(argv):
    """The other process: "visitor" logs in, lists, logs out and exits;
    "signer DIR first|other" signs beside two other signers (a ready file
    in DIR each once it signed): the first one a few times more once all
    three are ready, the others until DIR/first-done appears and a few
    times more."""
    if argv[0] == "visitor":
        lib, [slot] = vcard.token_slots()
        session = vcard.open_session(lib, slot, pin=vcard.PIN)
        if not vcard.find(session, PyKCS11.CKO_PRIVATE_KEY):
            print("FAIL the visitor found no private key")
            return 1
        session.logout()
        session.closeSession()
        return 0
    directory, role = argv[1], argv[2]
    signer = Signer(f"{role} signer")
    last = signer.sign_once()
    open(os.path.join(directory, f"ready.{os.getpid()}"), "w").close()
    ready = lambda: len([f for f in os.listdir(directory) if f.startswith("ready.")]) == 3
    if not wait_for(ready):
        signer.failures.append(f"{signer.tag}: the other signers never came")
    if role == "other":
        done = os.path.join(directory, "first-done")
        started = time.monotonic()
        while not os.path.exists(done) and time.monotonic() - started < LIMIT:
            last = signer.sign_once() or last
    for _ in range(10):
        last = signer.sign_once() or last
    if last is not None:
        signer.verify(*last)
    signer.close()
    return vcard.report(signer.failures)


def spawn(*args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def finish(process, what, failures):
    try:
        out, _ = process.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, _ = process.communicate()
        failures.append(f"{what} did not finish")
    if process.returncode != 0:
        failures.append(f"{what} exited with {process.returncode}: {out.strip()}")


def signing_beside_visitors(failures):
    signer = Signer("main")
    last = None
    for round in range(3):
        visitor = spawn("visitor")
        started = time.monotonic()
        during = 0
        while visitor.poll() is None and time.monotonic() - started < LIMIT:
            last = signer.sign_once() or last
            during += 1
        finish(visitor, f"visitor {round}", failures)
        # The visitor's logout and exit reset the card: the next signatures
        # are the ones that must reconnect.
        for _ in range(5):
            last = signer.sign_once() or last
        if during == 0:
            failures.append(f"visitor {round}: no signature ran beside it")
    if last is not None:
        signer.verify(*last)
    signer.close()
    failures.extend(signer.failures)


def three_signers(failures):
    directory = tempfile.mkdtemp(prefix="lumvarin-signers.")
    first = spawn("signer", directory, "first")
    others = [spawn("signer", directory, "other") for _ in range(2)]
    finish(first, "the first signer", failures)
    # The first signer logged out and ended its module: the card was reset.
    open(os.path.join(directory, "first-done"), "w").close()
    for i, process in enumerate(others):
        finish(process, f"signer {i + 2}", failures)
    shutil.rmtree(directory, ignore_errors=True)


def main():
    if len(sys.argv) > 1:
        return child(sys.argv[1:])
    vcard.ensure_stack()
    failures = []
    with vcard.Card():
        signing_beside_visitors(failures)
        three_signers(failures)
    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
