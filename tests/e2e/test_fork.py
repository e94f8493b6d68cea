"""A program that initialised the module, logged in and signed forks
children: children that only exit, and children that initialise the module
themselves, list the slots, log in, sign, verify and finalise; first with no
other thread, then while two threads of the program sign and verify. Every
call of the program, its threads and its children succeeds, and every child
ends within seconds (tests/e2e/programs/fork_children.cpp)."""
import sys

import vcard

CHILDREN = 8  # of each kind, in each of the two phases


def main():
    return vcard.run_program("fork_children", [CHILDREN], timeout=100)


if __name__ == "__main__":
    sys.exit(main())
