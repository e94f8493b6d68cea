"""Objects written to the card's object store through the module: an
`openssl req -x509` certificate (a P-256 key, its subject key identifier set
to the CKA_ID of the card's signature key) and a data object are created,
survive a slot refresh exactly once, and are destroyed again; after each
step the store file of the card image is checked with `openssl asn1parse`
and the certificate it holds compared with OpenSSL's own encoding."""
import os
import re
import subprocess
import sys
import tempfile

import PyKCS11

import vcard



def store_file(image_path):
    """EF0A of a card image, as bytes."""
    content = None
    for line in open(image_path):
        line = line.strip()
        m = re.match(r"ef 3F00/DF01/EF0A (\d+)", line)
        if m:
            content = bytearray(int(m.group(1)))
            continue
        if content is not None:
            if line.startswith("@"):
                offset, data = line[1:].split(None, 1)
                data = bytes.fromhex(data.replace(" ", ""))
                content[int(offset, 16):int(offset, 16) + len(data)] = data
            elif line:
                break
    return bytes(content)


def der_length(data, at):
    """(length, position after the length) of a DER length at data[at]."""
    first = data[at]
    if first < 0x80:
        return first, at + 1
    n = first & 0x7F
    return int.from_bytes(data[at + 1:at + 1 + n], "big"), at + 1 + n


def asn1parse(der, tmp):
    """openssl asn1parse of one DER element; fails the test when it does not parse."""
    path = os.path.join(tmp, "element.der")
    with open(path, "wb") as f:
        f.write(der)
    out = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", path],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError(f"asn1parse refused {der[:16].hex()}...: {out.stderr}")
    return out.stdout


def store_parts(store, tmp):
    """(index, data list) of the store, each checked by asn1parse; None when absent."""
    index_length = int.from_bytes(store[:4], "big")
    index = store[4:4 + index_length] if index_length else None
    rest = store[4 + index_length:]
    data = None
    if rest and rest[0] == 0x30:
        length, start = der_length(rest, 1)
        data = rest[:start + length]
        if any(rest[start + length:]):
            raise AssertionError("bytes after the data list")
    elif any(rest):
        raise AssertionError("bytes after the index that are not a data list")
    if index:
        asn1parse(index, tmp)
    if data:
        asn1parse(data, tmp)
    return index, data


def check(card, lib, slot, session):
    failures = []
    tmp = tempfile.mkdtemp(prefix="lumvarin-store.")
    [key] = vcard.find(session, PyKCS11.CKO_PRIVATE_KEY, label="Signature 257-0")
    key_id = bytes(session.getAttributeValue(key, [PyKCS11.CKA_ID])[0])

    # A real OpenSSL certificate of a P-256 key, certifying (by its
    # subject key identifier) the card's signature key.
    cert_path = os.path.join(tmp, "cert.der")
    ski = ":".join(f"{b:02X}" for b in key_id)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    os.path.join(tmp, "key.pem"), "-subj", "/CN=store test", "-days", "30",
                    "-addext", f"subjectKeyIdentifier={ski}", "-outform", "DER",
                    "-out", cert_path], check=True, capture_output=True)
    cert = open(cert_path, "rb").read()

    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
                (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "p-256 certificate"),
                (PyKCS11.CKA_VALUE, cert)]
    created_cert = session.createObject(template)
    created_data = session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
        (PyKCS11.CKA_LABEL, "store note"), (PyKCS11.CKA_APPLICATION, "e2e"),
        (PyKCS11.CKA_VALUE, b"kept on the card")])

    # The store: the index holds the certificate whole, beside the
    # application of the key; the data list the data object.
    index, data = store_parts(store_file(card.image), tmp)
    if index is None or cert not in index:
        failures.append("the certificate is not in the store's index")
    elif b"\xa0Brevanta\x02" not in index:
        failures.append("the index entry does not name application 02")
    if data is None or b"kept on the card" not in data:
        failures.append("the data object is not in the store's data list")
    else:
        parsed = asn1parse(data, tmp)
        if "UTF8STRING" not in parsed or "OCTET STRING" not in parsed:
            failures.append(f"data list: {parsed}")

    # A refresh lists the store again; the created objects stay once.
    lib.getSlotList(tokenPresent=True)
    for klass, label in ((PyKCS11.CKO_CERTIFICATE, "p-256 certificate"),
                         (PyKCS11.CKO_DATA, "store note")):
        found = vcard.find(session, klass, label)
        if len(found) != 1:
            failures.append(f"{label}: {len(found)} objects after the refresh")
    [c] = vcard.find(session, PyKCS11.CKO_CERTIFICATE, "p-256 certificate")
    value, cert_id = session.getAttributeValue(c, [PyKCS11.CKA_VALUE, PyKCS11.CKA_ID])
    if bytes(value) != cert:
        failures.append("CKA_VALUE is not the certificate")
    if bytes(cert_id) != key_id:
        failures.append("certificate CKA_ID is not its subject key identifier")

    # A second session sees what a fresh listing of the card gives.
    other = vcard.open_session(lib, slot, rw=False)
    if len(vcard.find(other, PyKCS11.CKO_CERTIFICATE, "p-256 certificate")) != 1:
        failures.append("another session does not see the certificate once")
    other.closeSession()

    session.destroyObject(created_cert)
    session.destroyObject(created_data)
    index, data = store_parts(store_file(card.image), tmp)
    if index is not None or data is not None:
        failures.append("the store still holds entries after both were destroyed")
    lib.getSlotList(tokenPresent=True)
    if vcard.find(session, PyKCS11.CKO_CERTIFICATE, "p-256 certificate") or \
            vcard.find(session, PyKCS11.CKO_DATA, "store note"):
        failures.append("destroyed objects listed after a refresh")
    return failures


if __name__ == "__main__":
    sys.exit(vcard.run(check))
