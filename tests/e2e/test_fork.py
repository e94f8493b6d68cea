"""A program that initialised the module, logged in and signed forks
children: children that only exit, and children that initialise the module
themselves, list the slots, log in, sign, verify and finalise; first with no
other thread, then while two threads of the program sign and verify. Every
call of the program, its threads and its children succeeds, and every child
ends within seconds (tests/e2e/programs/fork_children.cpp)."""
import os
import subprocess
import sys

import vcard

PROGRAM = os.path.join(os.environ.get("LUMVARIN_BUILD", ""), "tests", "e2e", "fork_children")
CHILDREN = 8  # of each kind, in each of the two phases


def main():
    vcard.ensure_stack()
    if not os.access(PROGRAM, os.X_OK):
        print(f"FAIL {PROGRAM} not built")
        return 1
    failures = []
    with vcard.Card():
        try:
            run = subprocess.run([PROGRAM, vcard.MODULE, vcard.PIN, str(CHILDREN)],
                                 capture_output=True, text=True, timeout=100)
        except subprocess.TimeoutExpired as e:
            sys.stdout.write(e.stdout.decode() if e.stdout else "")
            failures.append("the program did not finish")
        else:
            sys.stdout.write(run.stdout)
            sys.stderr.write(run.stderr)
            if run.returncode < 0:
                failures.append(f"the program died of signal {-run.returncode}")
            elif run.returncode != 0:
                failures.append(f"the program exited with {run.returncode}")
    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
