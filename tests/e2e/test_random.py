"""C_GenerateRandom through PyKCS11 on a session of the virtual card's
slot: fresh output on every call, lengths across the generator's cache and
chunk sizes, the refused length 0 and unknown sessions."""
import sys

import PyKCS11

import vcard



def main():
    vcard.ensure_stack()
    failures = []
    with vcard.Card():
        lib, [slot] = vcard.token_slots()
        session = vcard.open_session(lib, slot, rw=False)

        first = bytes(session.generateRandom(32))
        second = bytes(session.generateRandom(32))
        if len(first) != 32 or first == second:
            failures.append("two 32-byte requests did not give two different values")
        if first == bytes(32):
            failures.append("32 zero bytes")

        for length in (1, 31, 4096, 100000):
            try:
                data = bytes(session.generateRandom(length))
            except PyKCS11.PyKCS11Error as e:
                failures.append(f"length {length}: {e}")
                continue
            if len(data) != length:
                failures.append(f"length {length}: got {len(data)} bytes")
            if length >= 4096:
                ones = sum(bin(b).count("1") for b in data) / (8 * length)
                if abs(ones - 0.5) > 0.02:
                    failures.append(f"length {length}: share of one bits {ones:.3f}")

        try:
            session.generateRandom(0)
            failures.append("length 0 was accepted")
        except PyKCS11.PyKCS11Error as e:
            if e.value != PyKCS11.CKR_DEVICE_ERROR:
                failures.append(f"length 0 gave {e}")

        buf = PyKCS11.LowLevel.ckbytelist(16)
        for handle, want in ((0, PyKCS11.CKR_SESSION_HANDLE_INVALID),
                             (session.session.value() + 1000, PyKCS11.CKR_SESSION_HANDLE_INVALID)):
            raw = PyKCS11.LowLevel.CK_SESSION_HANDLE()
            raw.assign(handle)
            rv = lib.lib.C_GenerateRandom(raw, buf)
            if rv != want:
                failures.append(f"session {handle:#x} gave {rv:#x}, expected {want:#x}")

        session.closeSession()
        del lib

    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
