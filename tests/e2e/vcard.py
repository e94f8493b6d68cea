"""Virtual Brevanta cards for the Python end-to-end tests.

    import vcard
    vcard.ensure_stack()              # first: re-runs the script in a stack if none is up
    failures = []
    with vcard.Card() as card:        # the default card on the first reader
        lib, [slot] = vcard.token_slots()
        session = vcard.open_session(lib, slot, pin=vcard.PIN)
        ...
        card.commands()               # the commands it received, hex, in order
    return vcard.report(failures)     # the script's exit status

or, for a script that needs just that logged-in session, vcard.run(check)
around check(card, lib, slot, session), which returns the failures.

A card runs on a private copy of its image (cards rewrite their images);
removing and inserting the same Card keeps what it stored.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("LUMVARIN_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STACK = os.path.join(SOURCE, "tools", "stack.sh")
DEFAULT_CARD = os.path.join(SOURCE, "tests", "e2e", "cards", "default.card")
PORT0 = int(os.environ.get("VPCD_BASE_PORT", "35963"))
PORT1 = PORT0 + 1
MODULE = os.environ.get("LUMVARIN_MODULE", "")
PIN = "12345678"  # the user PIN of the default card


def ensure_stack():
    """Re-runs the calling script inside a fresh stack unless one is up."""
    if os.environ.get("STACK_DIR"):
        if subprocess.run([STACK, "status"], capture_output=True).returncode == 0:
            return
    os.execv(STACK, [STACK, "run", sys.executable, *sys.argv])


def token_slots(count=1):
    """Loads the module (C_Initialize) and returns (lib, slots): the slots with
    a token. Ends the test as failed unless there are exactly count."""
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    slots = lib.getSlotList(tokenPresent=True)
    if len(slots) != count:
        print(f"FAIL {len(slots)} token slots, expected {count}")
        sys.exit(1)
    return lib, slots


def open_session(lib, slot, rw=True, pin=None):
    """A session on slot, read-write unless rw is False, with the user logged
    in when a pin is given."""
    import PyKCS11
    flags = PyKCS11.CKF_SERIAL_SESSION | (PyKCS11.CKF_RW_SESSION if rw else 0)
    session = lib.openSession(slot, flags)
    if pin is not None:
        session.login(pin)
    return session


def find(session, klass, label=None, key_id=None):
    """The objects of class klass the session sees, with this CKA_LABEL and
    this CKA_ID where they are given."""
    import PyKCS11
    template = [(PyKCS11.CKA_CLASS, klass)]
    if label is not None:
        template.append((PyKCS11.CKA_LABEL, label))
    if key_id is not None:
        template.append((PyKCS11.CKA_ID, key_id))
    return session.findObjects(template)


def report(failures):
    """Prints each failure, or "ok" when there is none; returns the exit
    status of the test script."""
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print("ok")
    return 0


def run_program(name, args, timeout):
    """The common script of a test that is a program of tests/e2e/programs:
    a stack, the default card on the first reader, and the program, built as
    name, run with the module, the PIN and args; it passes when it exits
    with 0 within timeout seconds. Returns the script's exit status."""
    ensure_stack()
    program = os.path.join(os.environ.get("LUMVARIN_BUILD", ""), "tests", "e2e", name)
    if not os.access(program, os.X_OK):
        print(f"FAIL {program} not built")
        return 1
    failures = []
    with Card():
        try:
            done = subprocess.run([program, MODULE, PIN] + [str(a) for a in args],
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            sys.stdout.write(e.stdout.decode() if e.stdout else "")
            failures.append("the program did not finish")
        else:
            sys.stdout.write(done.stdout)
            sys.stderr.write(done.stderr)
            if done.returncode < 0:
                failures.append(f"the program died of signal {-done.returncode}")
            elif done.returncode != 0:
                failures.append(f"the program exited with {done.returncode}")
    return report(failures)


def run(check):
    """The common script: a stack, the default card on the first reader, its
    one token slot and a read-write session with the user logged in, handed
    to check(card, lib, slot, session), which returns its failures; the
    session is logged out and closed after. Returns the script's exit
    status."""
    ensure_stack()
    with Card() as card:
        lib, [slot] = token_slots()
        session = open_session(lib, slot, pin=PIN)
        failures = check(card, lib, slot, session)
        session.logout()
        session.closeSession()
    return report(failures)


class Card:
    def __init__(self, port=PORT0, template=DEFAULT_CARD):
        self.port = port
        self._dir = tempfile.mkdtemp(prefix="lumvarin-card.")
        self.image = os.path.join(self._dir, "card")
        self.log = os.path.join(self._dir, "log")
        shutil.copyfile(template, self.image)
        self.inserted = False

    def insert(self, remove_before=None):
        """Starts the card; returns once PC/SC sees it. With remove_before=N
        the card leaves the reader when its N-th command arrives, before
        running it (counting every command since this start)."""
        options = ["--remove-before", str(remove_before)] if remove_before else []
        subprocess.run([STACK, "card", "start", str(self.port), self.image, self.log, *options],
                       check=True, timeout=30)
        self.inserted = True

    def remove(self):
        """Stops the card; returns once PC/SC sees the reader empty."""
        if self.inserted:
            subprocess.run([STACK, "card", "stop", str(self.port)], check=True, timeout=30)
            self.inserted = False

    def _lines(self, prefix):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line[2:].strip() for line in f if line.startswith(prefix)]

    def commands(self):
        """The commands the card received, upper-case hex, in order."""
        return self._lines("> ")

    def exchanges(self):
        """(command, response) pairs, upper-case hex, response with SW."""
        return list(zip(self._lines("> "), self._lines("< ")))

    def __enter__(self):
        self.insert()
        return self

    def __exit__(self, *exc):
        self.remove()
        shutil.rmtree(self._dir, ignore_errors=True)
        return False
