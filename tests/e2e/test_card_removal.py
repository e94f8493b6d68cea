"""The card is taken out in the middle of a signing loop: the signature
that was started answers CKR_DEVICE_REMOVED, the session is gone after
that, and digests in a session of another card go on. Once the card is
back and the slots are listed again, a new session logs in, signs, and the
signature verifies."""
import sys

import PyKCS11

import vcard

CKM_DSTU4145_GOST34311 = 0x80420032


def name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def signing_key(session):
    return session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                                (PyKCS11.CKA_SIGN, True)])[0]


def main():
    vcard.ensure_stack()
    failures = []
    mech = PyKCS11.Mechanism(CKM_DSTU4145_GOST34311, None)
    with vcard.Card() as card, vcard.Card(port=vcard.PORT1):
        lib, slots = vcard.token_slots(2)
        session = vcard.open_session(lib, slots[0], pin=vcard.PIN)
        other = vcard.open_session(lib, slots[1], rw=False)
        key = signing_key(session)
        low, handle = session.lib, session.session

        removed_at = None
        for i in range(12):
            data = PyKCS11.ckbytelist(f"message {i}".encode())
            rv = low.C_SignInit(handle, mech.to_native(), key)
            if rv != PyKCS11.CKR_OK:
                failures.append(f"round {i}: C_SignInit gave {name(rv)}")
                break
            if i == 5:
                card.remove()
            out = PyKCS11.ckbytelist()
            rv = low.C_Sign(handle, data, out)  # the length query needs no card
            if rv == PyKCS11.CKR_OK:
                rv = low.C_Sign(handle, data, out)
            if rv != PyKCS11.CKR_OK:
                removed_at = (i, rv)
                break
            if len(out) != 64:
                failures.append(f"round {i}: {len(out)}-byte signature")
        if removed_at is None:
            failures.append("the loop signed on without its card")
        elif removed_at != (5, PyKCS11.CKR_DEVICE_REMOVED):
            failures.append(f"round {removed_at[0]} ended with {name(removed_at[1])}")

        # The session ended with its card; the other card's session goes on.
        rv = low.C_SignInit(handle, mech.to_native(), key)
        if rv != PyKCS11.CKR_SESSION_HANDLE_INVALID:
            failures.append(f"the removed card's session then gave {name(rv)}")
        digest = bytes(other.digest(b"abc", PyKCS11.Mechanism(PyKCS11.CKM_SHA256, None)))
        if digest.hex() != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad":
            failures.append("the other card's session lost its digest")

        card.insert()
        slots = lib.getSlotList(tokenPresent=True)
        if len(slots) != 2:
            failures.append(f"{len(slots)} token slots after the card came back")
        again = vcard.open_session(lib, slots[0], pin=vcard.PIN)
        key = signing_key(again)
        message = b"after the card came back"
        signature = bytes(again.sign(key, message, mech))
        key_id = bytes(again.getAttributeValue(key, [PyKCS11.CKA_ID])[0])
        public = vcard.find(again, PyKCS11.CKO_PUBLIC_KEY, key_id=key_id)[0]
        if not again.verify(public, message, PyKCS11.ckbytelist(signature), mech):
            failures.append("the signature after reinsertion does not verify")
        again.logout()
        again.closeSession()
        other.closeSession()
        del lib

    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
