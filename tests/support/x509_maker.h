// Self-signed X.509 certificates made with OpenSSL, for tests of the
// certificate fields the card layer reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumvarin::test {

struct CertificateRequest {
  long serial = 0x1234;
  std::string common_name = "Lumvarin test";
  // ASN.1 time strings: YYMMDDHHMMSSZ gives a UTCTime, YYYYMMDDHHMMSSZ a
  // GeneralizedTime.
  std::string not_before = "240101000000Z";
  std::string not_after = "341231235959Z";
  std::vector<uint8_t> subject_key_identifier;  // empty: no extension
  // Non-empty: a DSTU 4145 key whose subjectPublicKey holds this point as
  // an OCTET STRING; empty: the certificate's own P-256 key.
  std::vector<uint8_t> dstu_point;
};

struct MadeCertificate {
  std::vector<uint8_t> der;
  std::vector<uint8_t> serial;       // content of the serialNumber INTEGER
  std::vector<uint8_t> issuer;       // content of the issuer Name SEQUENCE
  std::vector<uint8_t> subject;      // content of the subject Name SEQUENCE
  std::vector<uint8_t> public_key;   // content of the subjectPublicKey BIT STRING
};

// An EC P-256 certificate; fails the calling test when OpenSSL refuses.
MadeCertificate MakeCertificate(const CertificateRequest& request);

}  // namespace lumvarin::test
