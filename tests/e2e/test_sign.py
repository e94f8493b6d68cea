"""Signing through PyKCS11 with the signature key of the virtual card: the
card receives PERFORM SECURITY OPERATION / COMPUTE DIGITAL SIGNATURE with
the hash reversed into its byte order, for a hash the caller gives
(0x80420031) and for one the host computes (0x80420032); the signature
comes back with twice the key's size, verifies on the host with the key's
public-key object, and fails to verify once a byte of it is flipped."""
import sys

import PyKCS11

import vcard

CKM_DSTU4145 = 0x80420031
CKM_DSTU4145_GOST34311 = 0x80420032
CKM_GOST34311 = 0x80420021


def signature_commands(card):
    return [(c, r) for c, r in card.exchanges() if c.startswith("002A9E9A20")]


def main():
    vcard.ensure_stack()
    failures = []
    with vcard.Card() as card:
        lib, [slot] = vcard.token_slots()
        session = vcard.open_session(lib, slot)

        keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
        if keys:
            failures.append("a private key is visible before login")
        session.login(vcard.PIN)
        keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                                    (PyKCS11.CKA_SIGN, True)])
        if not keys:
            print("FAIL no signature key after login")
            return 1
        key = keys[0]
        key_id = bytes(session.getAttributeValue(key, [PyKCS11.CKA_ID])[0])
        if len(key_id) != 32:
            failures.append(f"private key CKA_ID of {len(key_id)} bytes")
        public_keys = vcard.find(session, PyKCS11.CKO_PUBLIC_KEY, key_id=key_id)
        if not public_keys:
            print("FAIL no public key with the signature key's CKA_ID")
            return 1
        public_key = public_keys[0]
        point = bytes(session.getAttributeValue(public_key, [PyKCS11.CKA_EC_POINT])[0])
        if len(point) != 35 or point[:2] != bytes([0x04, 33]):
            failures.append(f"public CKA_EC_POINT {point.hex()}")

        message = b"lumvarin end-to-end signature"
        host_hash = bytes(session.digest(message, PyKCS11.Mechanism(CKM_GOST34311, None)))
        caller_hash = bytes(range(32))
        for mechanism, data, hashed in ((CKM_DSTU4145, caller_hash, caller_hash),
                                        (CKM_DSTU4145_GOST34311, message, host_hash)):
            before = len(signature_commands(card))
            try:
                signature = bytes(session.sign(key, data, PyKCS11.Mechanism(mechanism, None)))
            except PyKCS11.PyKCS11Error as e:
                failures.append(f"{mechanism:#x}: sign gave {e}")
                continue
            if len(signature) != 64:
                failures.append(f"{mechanism:#x}: signature of {len(signature)} bytes")
            sent = signature_commands(card)[before:]
            if len(sent) != 1:
                failures.append(f"{mechanism:#x}: {len(sent)} signature commands")
            elif sent[0][0][10:10 + 64] != hashed[::-1].hex().upper():
                failures.append(f"{mechanism:#x}: card got {sent[0][0]}")

            mech = PyKCS11.Mechanism(mechanism, None)
            try:
                if not session.verify(public_key, data, PyKCS11.ckbytelist(signature), mech):
                    failures.append(f"{mechanism:#x}: the card's signature does not verify")
            except PyKCS11.PyKCS11Error as e:
                failures.append(f"{mechanism:#x}: verify gave {e}")
            for index in (0, len(signature) - 1):
                flipped = bytearray(signature)
                flipped[index] ^= 0x01
                try:
                    if session.verify(public_key, data, PyKCS11.ckbytelist(bytes(flipped)), mech):
                        failures.append(f"{mechanism:#x}: byte {index} flipped still verifies")
                except PyKCS11.PyKCS11Error as e:
                    if e.value != PyKCS11.CKR_SIGNATURE_INVALID:
                        failures.append(f"{mechanism:#x}: flipped byte {index} gave {e}")

        # A caller's hash must be 32 bytes.
        try:
            session.sign(key, bytes(31), PyKCS11.Mechanism(CKM_DSTU4145, None))
            failures.append("a 31-byte hash was signed")
        except PyKCS11.PyKCS11Error as e:
            if e.value != PyKCS11.CKR_DATA_LEN_RANGE:
                failures.append(f"31-byte hash gave {e}")

        session.logout()
        session.closeSession()
        del lib

    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
