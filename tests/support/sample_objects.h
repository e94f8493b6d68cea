// Card objects as the card layer would describe them, built by the real
// builders.
#pragma once

#include <memory>
#include <string>

#include "card/certificate.h"
#include "card/object_builders.h"
#include "pkcs11/vendor.h"

namespace lumvarin::test {

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The parts of a sample card key, held so that a test can compare the object
// built from them with what it gave.
struct SampleKeyParts {
  CK_SLOT_ID slot = 0;
  Bytes point = Bytes(33, 0x5A);
  Bytes label = Text("key");
  Bytes application = Bytes(20, 0x0A);
  Bytes id = Bytes(32, 0x1D);
  Bytes params = {0x06, 0x03, 0x2A, 0x86, 0x24};
  Bytes mechanisms;  // CKA_ALLOWED_MECHANISMS, none by default
  bool local = false;

  // A token key over these parts (the description refers to them): a
  // private key signs and is sensitive, a public one verifies and carries
  // its point.
  CardKeyInfo Info(bool is_private) const {
    CardKeyInfo info;
    info.slot_id = slot;
    info.key_length = point.size();
    if (!is_private) info.key_value = point;
    info.label = label;
    info.application = application;
    info.id = id;
    info.ec_params = params;
    info.token = true;
    info.is_private = is_private;
    info.local = local;
    info.sensitive = is_private;
    info.sign = is_private;
    info.verify = !is_private;
    info.allowed_mechanisms = mechanisms;
    return info;
  }
};

inline std::shared_ptr<TokenObject> SampleKey(CK_SLOT_ID slot, bool is_private,
                                              const std::string& label = "key",
                                              uint8_t id_byte = 0x1D) {
  SampleKeyParts parts;
  parts.slot = slot;
  parts.label = Text(label);
  parts.id = Bytes(32, id_byte);
  return BuildKeyObject(parts.Info(is_private));
}

// The fields of a certificate as the card layer reads them from its DER form:
// a test sets what it checks and takes the builder's description from Info.
inline ParsedCertificate SampleCertificateParts() {
  ParsedCertificate parts;
  parts.certificate = Bytes(300, 0x30);
  parts.serial_number = {0x01};
  parts.issuer = Bytes(10, 0x31);
  parts.subject = Bytes(12, 0x31);
  parts.subject_key_identifier = Bytes(32, 0x1D);
  return parts;
}

inline std::shared_ptr<TokenObject> SampleCertificate(CK_SLOT_ID slot,
                                                      const std::string& label = "cert") {
  return BuildCertificateObject(SampleCertificateParts().Info(slot, Text(label)));
}

inline std::shared_ptr<TokenObject> SampleData(CK_SLOT_ID slot, const std::string& label = "data") {
  const Bytes name = Text(label), app = Text("app"), value = Text("value");
  return BuildDataObject({slot, name, app, value, {}});
}

}  // namespace lumvarin::test
