"""A program that loads the module with dlopen, verifies a card signature on
the host many times (work the module shares with its helper threads),
finalises and unloads it, sleeps and starts again: every round verifies,
no thread of the module is left after C_Finalize or after dlclose, and the
program never crashes in unmapped code (tests/e2e/programs/unload_loop.cpp)."""
import os
import subprocess
import sys

import vcard

PROGRAM = os.path.join(os.environ.get("LUMVARIN_BUILD", ""), "tests", "e2e", "unload_loop")


def main():
    vcard.ensure_stack()
    if not os.access(PROGRAM, os.X_OK):
        print(f"FAIL {PROGRAM} not built")
        return 1
    failures = []
    with vcard.Card():
        run = subprocess.run([PROGRAM, vcard.MODULE, vcard.PIN, "12", "300"],
                             capture_output=True, text=True, timeout=90)
        sys.stdout.write(run.stdout)
        sys.stderr.write(run.stderr)
        if run.returncode < 0:
            failures.append(f"the program died of signal {-run.returncode}")
        elif run.returncode != 0:
            failures.append(f"the program exited with {run.returncode}")
    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
