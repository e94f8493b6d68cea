"""Two sessions on one card and a third on a second card interleave
digests, signatures and verifications through the low-level calls; every
result equals the one a session gets alone: the digests, the verdicts, and
signatures that verify. Each signature reaches the card of its own key once,
right after the key's application is selected and the PIN presented."""
import sys

import PyKCS11
from PyKCS11 import LowLevel

import vcard

CKM_GOST34311 = 0x80420021
CKM_DSTU4145_GOST34311 = 0x80420032


def check(rv, what):
    if rv != PyKCS11.CKR_OK:
        raise RuntimeError(f"{what}: {PyKCS11.CKR[rv] if rv in PyKCS11.CKR else hex(rv)}")


def mechanism(kind):
    return PyKCS11.Mechanism(kind, None).to_native()


def final_signature(lib, handle):
    out = PyKCS11.ckbytelist()
    check(lib.C_SignFinal(handle, out), "C_SignFinal length")
    length = len(out)
    check(lib.C_SignFinal(handle, out), "C_SignFinal")
    return bytes(out), length


def final_digest(lib, handle):
    out = PyKCS11.ckbytelist()
    check(lib.C_DigestFinal(handle, out), "C_DigestFinal length")
    check(lib.C_DigestFinal(handle, out), "C_DigestFinal")
    return bytes(out)


def keys(session):
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                               (PyKCS11.CKA_SIGN, True)])[0]
    key_id = bytes(session.getAttributeValue(key, [PyKCS11.CKA_ID])[0])
    public = vcard.find(session, PyKCS11.CKO_PUBLIC_KEY, key_id=key_id)[0]
    return key, public


def signature_exchanges(card):
    """The commands around each signature: the two before it and itself."""
    commands = card.commands()
    return [commands[max(0, i - 2):i + 1] for i, c in enumerate(commands)
            if c.startswith("002A9E9A20")]


def main():
    vcard.ensure_stack()
    failures = []
    with vcard.Card() as card0, vcard.Card(port=vcard.PORT1) as card1:
        lib, slots = vcard.token_slots(2)
        a = vcard.open_session(lib, slots[0], pin=vcard.PIN)
        b = vcard.open_session(lib, slots[0], rw=False)
        c = vcard.open_session(lib, slots[1], pin=vcard.PIN)
        key_a, public_a = keys(a)
        key_c, public_c = keys(c)
        # b is not logged in: the public key is enough to verify.
        public_b = b.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY)])[0]

        text = b"one message, hashed in parts " * 40
        sign_mech = PyKCS11.Mechanism(CKM_DSTU4145_GOST34311, None)
        alone_gost = bytes(a.digest(text, PyKCS11.Mechanism(CKM_GOST34311, None)))
        alone_sha = bytes(b.digest(text, PyKCS11.Mechanism(PyKCS11.CKM_SHA256, None)))
        reference = bytes(a.sign(key_a, text, sign_mech))
        if not b.verify(public_b, text, PyKCS11.ckbytelist(reference), sign_mech):
            failures.append("the reference signature does not verify")

        low = a.lib
        ha, hb, hc = a.session, b.session, c.session
        before0, before1 = len(signature_exchanges(card0)), len(signature_exchanges(card1))
        check(low.C_DigestInit(ha, mechanism(CKM_GOST34311)), "a C_DigestInit")
        check(low.C_DigestInit(hb, mechanism(PyKCS11.CKM_SHA256)), "b C_DigestInit")
        check(low.C_SignInit(ha, mechanism(CKM_DSTU4145_GOST34311), key_a), "a C_SignInit")
        check(low.C_VerifyInit(hb, mechanism(CKM_DSTU4145_GOST34311), public_b), "b C_VerifyInit")
        check(low.C_SignInit(hc, mechanism(CKM_DSTU4145_GOST34311), key_c), "c C_SignInit")
        check(low.C_DigestInit(hc, mechanism(CKM_GOST34311)), "c C_DigestInit")
        parts = [text[i:i + 97] for i in range(0, len(text), 97)]
        for part in parts:
            chunk = PyKCS11.ckbytelist(part)
            check(low.C_SignUpdate(hc, chunk), "c C_SignUpdate")
            check(low.C_DigestUpdate(ha, chunk), "a C_DigestUpdate")
            check(low.C_VerifyUpdate(hb, chunk), "b C_VerifyUpdate")
            check(low.C_SignUpdate(ha, chunk), "a C_SignUpdate")
            check(low.C_DigestUpdate(hb, chunk), "b C_DigestUpdate")
            check(low.C_DigestUpdate(hc, chunk), "c C_DigestUpdate")
        signature_c, length_c = final_signature(low, hc)
        rv = low.C_VerifyFinal(hb, PyKCS11.ckbytelist(reference))
        if rv != PyKCS11.CKR_OK:
            failures.append(f"interleaved verification gave {PyKCS11.CKR.get(rv, hex(rv))}")
        signature_a, length_a = final_signature(low, ha)
        digest_a, digest_b, digest_c = (final_digest(low, h) for h in (ha, hb, hc))

        if digest_a != alone_gost or digest_c != alone_gost:
            failures.append("an interleaved GOST 34.311-95 digest differs from the lone one")
        if digest_b != alone_sha:
            failures.append("the interleaved SHA-256 digest differs from the lone one")
        for name, signature, length in (("a", signature_a, length_a), ("c", signature_c, length_c)):
            if length != 64 or len(signature) != 64:
                failures.append(f"{name}: length query {length}, signature {len(signature)}")
        if not b.verify(public_b, text, PyKCS11.ckbytelist(signature_a), sign_mech):
            failures.append("the interleaved signature of a does not verify")
        if not c.verify(public_c, text, PyKCS11.ckbytelist(signature_c), sign_mech):
            failures.append("the interleaved signature of c does not verify")

        # One signature command per card, each right after SELECT and VERIFY.
        for name, card, before in (("card 0", card0, before0), ("card 1", card1, before1)):
            sent = signature_exchanges(card)[before:]
            if len(sent) != 1:
                failures.append(f"{name}: {len(sent)} signature commands")
                continue
            select, verify, _ = sent[0]
            if not select.startswith("00A404000A") or not verify.startswith("0020000108"):
                failures.append(f"{name}: the signature followed {select} {verify}")

        # Zero-padded signatures are not this key's signatures.
        padded = reference[:32] + b"\0" + reference[32:] + b"\0"
        try:
            b.verify(public_b, text, PyKCS11.ckbytelist(padded), sign_mech)
            failures.append("a zero-padded signature was accepted")
        except PyKCS11.PyKCS11Error as e:
            if e.value != PyKCS11.CKR_SIGNATURE_LEN_RANGE:
                failures.append(f"zero-padded signature gave {e}")

        for s in (a, b, c):
            s.closeSession()
        del lib

    return vcard.report(failures)


if __name__ == "__main__":
    sys.exit(main())
