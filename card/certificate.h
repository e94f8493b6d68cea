// The fields of a DER X.509 certificate that certificate objects show:
// serial number, issuer, validity dates, subject, subject key identifier and
// the subject public key.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "card/object_info.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

struct ParsedCertificate {
  std::vector<uint8_t> certificate;  // the certificate TLV as encoded
  std::vector<uint8_t> serial_number;  // the INTEGER's value
  std::vector<uint8_t> signature_algorithm;
  std::vector<uint8_t> issuer;   // value of the issuer SEQUENCE
  uint8_t start_date[8] = {};    // YYYYMMDD
  uint8_t end_date[8] = {};
  std::vector<uint8_t> subject;  // value of the subject SEQUENCE
  std::vector<uint8_t> subject_key_identifier;  // empty when the certificate has none
  std::vector<uint8_t> public_key_info;  // subjectPublicKey, unused-bits byte first

  // The description the certificate builder takes; it refers to this record.
  CertificateInfo Info(CK_SLOT_ID slot_id, std::span<const uint8_t> label) const;
};

// CKR_OK, or CKR_FUNCTION_FAILED with every field cleared when the
// certificate is malformed, lacks a field or dates its validity otherwise
// than in UTCTime. A malformed extension area only leaves the subject key
// identifier empty.
[[nodiscard]] CK_RV ParseCertificate(std::span<const uint8_t> der, ParsedCertificate& out);

}  // namespace lumvarin
