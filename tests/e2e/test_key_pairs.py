"""Key pairs made on the virtual card through the module: C_GenerateKeyPair
puts a new 257-bit pair in the first free signature application, whose
signatures verify on the host; regeneration with the pair's CKA_ID keeps
the handles and gives a new point and identifier, refuses a read-only
session and leaves that key in place; the key-agreement (type-4) key signs
too, since its object carries CKA_SIGN."""
import sys

import PyKCS11

import vcard

CKM_KEY_PAIR_GEN = 0x80420042
CKM_DSTU4145_GOST34311 = 0x80420032


def attribute(session, handle, kind):
    value = session.getAttributeValue(handle, [kind])[0]
    return value.encode() if isinstance(value, str) else bytes(value)


def signs_and_verifies(session, private, public):
    mech = PyKCS11.Mechanism(CKM_DSTU4145_GOST34311, None)
    data = b"key pairs end to end"
    signature = bytes(session.sign(private, data, mech))
    ok = session.verify(public, data, PyKCS11.ckbytelist(signature), mech)
    flipped = bytearray(signature)
    flipped[3] ^= 1
    bad = session.verify(public, data, PyKCS11.ckbytelist(bytes(flipped)), mech)
    return len(signature), ok and not bad


def check(card, lib, slot, session):
    failures = []
    [existing] = vcard.find(session, PyKCS11.CKO_PRIVATE_KEY, label="Signature 257-0")
    params = attribute(session, existing, PyKCS11.CKA_EC_PARAMS)

    mech = PyKCS11.Mechanism(CKM_KEY_PAIR_GEN, None)
    public, private = session.generateKeyPair([(PyKCS11.CKA_EC_PARAMS, params)], [], mech)
    label = attribute(session, private, PyKCS11.CKA_LABEL).decode()
    if label != "Signature 257-1":
        failures.append(f"new pair labelled {label!r}")
    new_id = attribute(session, private, PyKCS11.CKA_ID)
    if attribute(session, public, PyKCS11.CKA_ID) != new_id or len(new_id) != 32:
        failures.append("the new pair's identifiers differ")
    if not any(c.startswith("00460000") for c in card.commands()):
        failures.append("no GENERATE KEY PAIR reached the card")
    length, ok = signs_and_verifies(session, private, public)
    if length != 64 or not ok:
        failures.append(f"new key: {length}-byte signature, verifies as expected: {ok}")

    # Regeneration in a read-only session is refused; the key stays.
    reader = vcard.open_session(lib, slot, rw=False)
    try:
        reader.generateKeyPair([(PyKCS11.CKA_ID, new_id)], [], mech)
        failures.append("a read-only session regenerated the key")
    except PyKCS11.PyKCS11Error as e:
        if e.value != PyKCS11.CKR_SESSION_READ_ONLY:
            failures.append(f"read-only regeneration gave {e}")
    reader.closeSession()
    if attribute(session, private, PyKCS11.CKA_ID) != new_id:
        failures.append("the refused regeneration changed the key")

    point = attribute(session, public, PyKCS11.CKA_EC_POINT)
    generated = sum(c.startswith("00460000") for c in card.commands())
    again_public, again_private = session.generateKeyPair([(PyKCS11.CKA_ID, new_id)], [],
                                                          mech)
    if (again_public.value(), again_private.value()) != (public.value(), private.value()):
        failures.append("regeneration gave other handles")
    if sum(c.startswith("00460000") for c in card.commands()) != generated + 1:
        failures.append("regeneration did not generate on the card")
    renewed_id = attribute(session, private, PyKCS11.CKA_ID)
    renewed_point = attribute(session, public, PyKCS11.CKA_EC_POINT)
    if renewed_id == new_id or attribute(session, public, PyKCS11.CKA_ID) != renewed_id:
        failures.append("regeneration kept the identifier")
    if renewed_point == point or len(renewed_point) != len(point):
        failures.append("regeneration: the point did not change, or its length did")
    if attribute(session, private, PyKCS11.CKA_LABEL) != b"":
        failures.append("regeneration kept the old label")
    length, ok = signs_and_verifies(session, private, public)
    if length != 64 or not ok:
        failures.append(f"regenerated key: {length}-byte signature, verifies: {ok}")

    # The key-agreement key signs on the 431-bit curve.
    [agreement] = vcard.find(session, PyKCS11.CKO_PRIVATE_KEY, label="KeyAgreement 431-0")
    agreement_id = attribute(session, agreement, PyKCS11.CKA_ID)
    [agreement_public] = vcard.find(session, PyKCS11.CKO_PUBLIC_KEY, key_id=agreement_id)
    try:
        length, ok = signs_and_verifies(session, agreement, agreement_public)
        if length != 108 or not ok:
            failures.append(f"431-bit key: {length}-byte signature, verifies: {ok}")
    except PyKCS11.PyKCS11Error as e:
        failures.append(f"431-bit key does not sign: {e}")
    return failures


if __name__ == "__main__":
    sys.exit(vcard.run(check))
