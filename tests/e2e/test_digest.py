"""Digests through PyKCS11 and pkcs11-tool on a session of the virtual
card's slot: SHA-256 against hashlib, GOST 34.311-95 and DSTU 7564-256
against known answers, computed on the host without a card command."""
import hashlib
import os
import subprocess
import sys
import tempfile

import PyKCS11

import vcard

MODULE = os.environ.get("LUMVARIN_MODULE", "")
CKM_GOST34311 = 0x80420021
CKM_DSTU7564_256 = 0x80420022

# (mechanism, message, digest): GOST 34.311-95 with the DSTU 4145 S-box and
# the zero start vector; DSTU 7564 with the standard parameters.
KNOWN = [
    (CKM_GOST34311, b"abc",
     "a34a53504d8ba070cb73a583146167a0a3c226d793440d9cea24465fe02251f2"),
    (CKM_DSTU7564_256, bytes(range(64)),
     "08f4ee6f1be6903b324c4e27990cb24ef69dd58dbe84813ee0a52f6631239875"),
]


def main():
    vcard.ensure_stack()
    failures = []
    with vcard.Card() as card:
        lib, [slot] = vcard.token_slots()
        session = vcard.open_session(lib, slot, rw=False)
        commands_before = len(card.commands())

        # (PyKCS11 refuses an empty message before it reaches the module.)
        for message in (b"abc", os.urandom(1000), os.urandom(100000)):
            got = bytes(session.digest(message, PyKCS11.Mechanism(PyKCS11.CKM_SHA256, None)))
            if got != hashlib.sha256(message).digest():
                failures.append(f"SHA-256 of {len(message)} bytes: {got.hex()}")
        for mechanism, message, digest in KNOWN:
            got = bytes(session.digest(message, PyKCS11.Mechanism(mechanism, None)))
            if got.hex() != digest:
                failures.append(f"{mechanism:#x} of {message[:8].hex()}…: {got.hex()}")

        try:
            session.digest(b"abc", PyKCS11.Mechanism(PyKCS11.CKM_MD5, None))
            failures.append("MD5 was accepted")
        except PyKCS11.PyKCS11Error as e:
            if e.value != PyKCS11.CKR_MECHANISM_INVALID:
                failures.append(f"MD5 gave {e}")

        if len(card.commands()) != commands_before:
            failures.append("digests sent commands to the card")
        session.closeSession()
        del lib

        with tempfile.NamedTemporaryFile() as f:
            data = os.urandom(5000)
            f.write(data)
            f.flush()
            out = subprocess.run(
                ["pkcs11-tool", "--module", MODULE, "--hash", "-m", "SHA256", "-i", f.name],
                capture_output=True, timeout=60)
            if out.returncode != 0 or out.stdout != hashlib.sha256(data).digest():
                failures.append(f"pkcs11-tool --hash: rc {out.returncode} {out.stderr!r}")

    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
