"""The PC/SC service restarted under a running program: the program's
context and card handles die with the old pcscd. The module notices it at
the next listing, serves the token again once the card is back (the same
slot id for the same reader), a new session logs in and signs, and the old
session answers that its card is gone instead of failing for ever."""
import subprocess
import sys

import vcard
from test_buffer_listing import (CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID, Module, ULONG,
                                 signs, until)


def main():
    vcard.ensure_stack()
    failures = []
    with vcard.Card() as card:
        module = Module(vcard.MODULE)
        slots = module.token_slots()
        if len(slots) != 1:
            failures.append(f"token slots {slots}")
            return vcard.report(failures)
        session = signs(module, slots[0], failures, "before the restart")
        key = module.signing_key(session) if session else ULONG(1)

        # The card ends with its connection to the old service.
        subprocess.run([vcard.STACK, "pcscd", "restart"], check=True, timeout=30)
        card.inserted = False
        card.insert()

        if not until(lambda: module.token_slots() == slots):
            failures.append(f"after the restart the token slots are {module.token_slots()}, "
                            f"before it {slots}")
        rv = module.sign(session, key)
        if rv not in (CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID):
            failures.append(f"the session from before the restart gave {rv:#x}")
        signs(module, slots[0], failures, "after the restart")
        module.call("C_Finalize", None)
    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
