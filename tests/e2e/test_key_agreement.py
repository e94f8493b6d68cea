"""Key agreement through the module, checked against an independent peer:
Bouncy Castle (tests/e2e/peers/DstuAgreementPeer.java) makes a fresh key on
the 431-bit curve, computes the shared secret with the card key's public
point and the GOST 34.311-95 derivation; C_DeriveKey with the peer's point
gives the same 32-byte key. A point that is not of the group (x = 0) or
not in the CKA_EC_POINT form is refused with CKR_MECHANISM_PARAM_INVALID before the card
is asked; a key derived as sensitive keeps its value."""
import os
import subprocess
import sys

import PyKCS11

import vcard

CKM_DSTU4145_DERIVE = 0x80420044
CKD_GOST34311_KDF = 0x80420211
CKK_GOST28147 = 0x32
BCPROV = "/usr/share/java/bcprov.jar"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "DstuAgreementPeer.java")
SBOX = os.path.join(vcard.SOURCE, "tests", "data", "gost28147-sbox-dstu4145.txt")


def dstu_sbox():
    for line in open(SBOX):
        if line.startswith("FORMAT0 = "):
            return line.split("=", 1)[1].strip()
    raise LookupError("no FORMAT0 S-box")


def mechanism(peer_point):
    m = PyKCS11.ECDH1_DERIVE_Mechanism(peer_point, kdf=CKD_GOST34311_KDF)
    m._mech.mechanism = CKM_DSTU4145_DERIVE
    return m


def template(*extra):
    return [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_GOST28147),
            (PyKCS11.CKA_WRAP, True), (PyKCS11.CKA_UNWRAP, True), *extra]


def agreements(card):
    return [c for c in card.commands() if c.startswith("002A8084")]


def check(card, lib, slot, session):
    failures = []
    [base] = vcard.find(session, PyKCS11.CKO_PRIVATE_KEY, label="KeyAgreement 431-0")
    key_id = bytes(session.getAttributeValue(base, [PyKCS11.CKA_ID])[0])
    [public] = vcard.find(session, PyKCS11.CKO_PUBLIC_KEY, key_id=key_id)
    card_point = bytes(session.getAttributeValue(public, [PyKCS11.CKA_EC_POINT])[0])

    peer = subprocess.run(["java", "-cp", BCPROV, PEER, card_point.hex(), dstu_sbox()],
                          capture_output=True, text=True, timeout=90)
    if peer.returncode != 0:
        return [f"the Bouncy Castle peer: {peer.stderr}"]
    peer_point_hex, expected_hex = peer.stdout.split()
    peer_point = bytes.fromhex(peer_point_hex)

    derived = session.deriveKey(base, template(), mechanism(peer_point))
    value = bytes(session.getAttributeValue(derived, [PyKCS11.CKA_VALUE])[0])
    if value.hex() != expected_hex:
        failures.append(f"derived {value.hex()}, the peer computed {expected_hex}")

    sensitive = session.deriveKey(base, template((PyKCS11.CKA_SENSITIVE, True)),
                                  mechanism(peer_point))
    # PyKCS11 answers None for an attribute the module reports sensitive.
    if session.getAttributeValue(sensitive, [PyKCS11.CKA_VALUE])[0] is not None:
        failures.append("a sensitive derived key shows its value")

    asked = len(agreements(card))
    zero = bytes([0x04, 54]) + bytes(54)
    for what, point in (("x = 0", zero), ("wrong tag", bytes([0x03]) + peer_point[1:]),
                        ("wrong length byte", peer_point[:1] + bytes([53]) + peer_point[2:])):
        try:
            session.deriveKey(base, template(), mechanism(point))
            failures.append(f"{what}: derived")
        except PyKCS11.PyKCS11Error as e:
            if e.value != PyKCS11.CKR_MECHANISM_PARAM_INVALID:
                failures.append(f"{what}: {e}")
    if len(agreements(card)) != asked:
        failures.append("a refused point reached the card")
    return failures


if __name__ == "__main__":
    sys.exit(vcard.run(check))
