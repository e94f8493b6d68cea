"""A program that loads the module with dlopen, verifies a card signature on
the host many times (work the module shares with its helper threads),
finalises and unloads it, sleeps and starts again: every round verifies,
no thread of the module is left after C_Finalize or after dlclose, and the
program never crashes in unmapped code (tests/e2e/programs/unload_loop.cpp)."""
import sys

import vcard


def main():
    return vcard.run_program("unload_loop", [12, 300], timeout=90)


if __name__ == "__main__":
    sys.exit(main())
