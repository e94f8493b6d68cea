# Objects of the card's object store through the module: a card whose store
# holds a certificate for the key of application 02 and one data object
# shows, without a login, the data object, the certified public key and the
# certificate; a login adds the private keys and the card's public keys,
# since the store's entry names another key (its CKA_ID is not the hash of
# the card's point).
source "$(dirname "$0")/lib.sh"

# A self-signed certificate with a subject key identifier, DER.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$e2e_tmp/key.pem" \
  -subj "/CN=card holder" -days 365 -outform DER -out "$e2e_tmp/cert.der" 2>/dev/null

card="$e2e_tmp/store.card"
/usr/bin/python3 - "$e2e_default_card" "$e2e_tmp/cert.der" "$card" <<'PY'
import sys
template, cert_path, out = sys.argv[1:]
cert = open(cert_path, "rb").read()

def tlv(tag, value):
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    else:
        body = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(body)]) + body
    return bytes([tag]) + length + value

aid02 = b"\xa0Brevanta\x02"
point = bytes(range(1, 34))  # 33 bytes: the stored compressed point
entry = tlv(0x30, tlv(0x04, aid02) + tlv(0x04, bytes([0x1D]) * 32) + tlv(0x0C, b"my certificate")
               + tlv(0x80, b"\xff") + tlv(0x04, cert) + tlv(0x03, b"\x00" + tlv(0x04, point)))
index = tlv(0x30, tlv(0x30, entry))
data = tlv(0x30, tlv(0x30, tlv(0x0C, b"note") + tlv(0x0C, b"app") + tlv(0x04, b"hello")))
store = len(index).to_bytes(4, "big") + index + data
lines = []
for line in open(template):
    lines.append(line)
    if line.startswith("ef 3F00/DF01/EF0A"):
        lines.append("@0000 " + store.hex().upper() + "\n")
open(out, "w").writelines(lines)
PY
card_insert "$PORT0" "$card"

listing="$(timeout 30 pkcs11-tool --module "$LUMVARIN_MODULE" -O 2>&1)"
grep -q "^Data object" <<<"$listing" || fail "no data object: $listing"
grep -q "^Public Key Object" <<<"$listing" || fail "no public key: $listing"
grep -q "^Certificate Object" <<<"$listing" || fail "no certificate: $listing"
grep -q "label:      my certificate" <<<"$listing" || fail "certificate label: $listing"

/usr/bin/python3 - "$LUMVARIN_MODULE" "$e2e_tmp/cert.der" <<'PY'
import subprocess
import sys
import PyKCS11

module, cert_path = sys.argv[1:]
cert = open(cert_path, "rb").read()
text = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", cert_path, "-noout", "-ext",
                       "subjectKeyIdentifier"], capture_output=True, text=True, check=True).stdout
ski = bytes.fromhex(text.splitlines()[-1].strip().replace(":", ""))

lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)


def listing(session):
    out = []
    for o in session.findObjects([]):
        cls, label = session.getAttributeValue(o, [PyKCS11.CKA_CLASS, PyKCS11.CKA_LABEL])
        out.append((PyKCS11.CKO[cls], label))
    return out


public = [("CKO_DATA", "note"), ("CKO_PUBLIC_KEY", "my certificate"),
          ("CKO_CERTIFICATE", "my certificate")]
assert listing(s) == public, listing(s)

[c] = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
value, cert_id = s.getAttributeValue(c, [PyKCS11.CKA_VALUE, PyKCS11.CKA_ID])
assert bytes(value) == cert, "certificate value"
assert bytes(cert_id) == ski, (bytes(cert_id).hex(), ski.hex())
[k] = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY)])
point, key_id = s.getAttributeValue(k, [PyKCS11.CKA_EC_POINT, PyKCS11.CKA_ID])
assert bytes(point) == bytes([4, 33]) + bytes(range(1, 34)), bytes(point).hex()
assert bytes(key_id) == bytes([0x1D]) * 32
[d] = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)])
assert bytes(s.getAttributeValue(d, [PyKCS11.CKA_VALUE])[0]) == b"hello"

# The login lists the card's keys; keys are matched to the store by CKA_ID,
# and the store's identifier is not that of the card's key in 02.
s.login("12345678")
after = listing(s)
assert after == public + [("CKO_PRIVATE_KEY", "Signature 257-0"),
                          ("CKO_PUBLIC_KEY", "Signature 257-0"),
                          ("CKO_PRIVATE_KEY", "KeyAgreement 431-0"),
                          ("CKO_PUBLIC_KEY", "KeyAgreement 431-0")], after
s.logout()
print("objects: ok")
PY
