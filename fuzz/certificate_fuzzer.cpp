// Certificate parsing beside OpenSSL's d2i_X509. Whatever the input, no
// crash; a certificate OpenSSL reads as DER (it re-encodes to exactly the
// input, its to-be-signed part also when encoded afresh) with both validity
// times in UTCTime, and that the card's TLV codec reads as a tree, parses
// here too, with the same serial number, issuer, subject and subject public
// key.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "card/certificate.h"
#include "card/tlv.h"

using namespace lumvarin;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The content of a DER element (its tag and length dropped).
std::vector<uint8_t> Content(const unsigned char* der, int length) {
  if (length < 2) return {};
  size_t header = 2;
  if (der[1] & 0x80) header += der[1] & 0x7F;
  return {der + header, der + length};
}

// The content of a Name as OpenSSL kept its encoding; false when that
// encoding is not a SEQUENCE (OpenSSL keeps a Name's bytes as they came,
// even under another tag).
bool NameContent(const X509_NAME* name, std::vector<uint8_t>& content) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  const bool sequence = length > 1 && der[0] == 0x30;
  if (sequence) content = Content(der, length);
  OPENSSL_free(der);
  return sequence;
}

// i2d_X509 writes back the to-be-signed part as it came (OpenSSL keeps its
// encoding for the signature), so a non-DER field inside it, such as a key
// bit string with non-zero unused bits that OpenSSL clears on reading,
// passes the whole-certificate check. Encoding that part afresh catches it.
bool TbsIsDer(X509* x509, const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  long length = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(size)) & 0x80) return false;
  const unsigned char* tbs = p;
  if (ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(data + size - p)) & 0x80) return false;
  const size_t tbs_size = static_cast<size_t>(p - tbs) + static_cast<size_t>(length);
  unsigned char* fresh = nullptr;
  const int fresh_length = i2d_re_X509_tbs(x509, &fresh);
  const bool same = fresh_length > 0 && static_cast<size_t>(fresh_length) == tbs_size &&
                    std::equal(tbs, tbs + tbs_size, fresh);
  OPENSSL_free(fresh);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParsedCertificate parsed;
  const CK_RV rv = ParseCertificate({data, size}, parsed);
  if (rv == CKR_OK && (parsed.certificate.empty() || parsed.certificate.size() > size)) std::abort();

  const unsigned char* p = data;
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!x509 || p != data + size) return 0;
  unsigned char* reencoded = nullptr;
  const int length = i2d_X509(x509.get(), &reencoded);
  const bool der = length == static_cast<int>(size) && std::equal(data, data + size, reencoded);
  OPENSSL_free(reencoded);
  if (!der || !TbsIsDer(x509.get(), data, size)) return 0;
  const ASN1_TIME* not_before = X509_get0_notBefore(x509.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(x509.get());
  if (ASN1_STRING_type(not_before) != V_ASN1_UTCTIME || ASN1_STRING_type(not_after) != V_ASN1_UTCTIME) {
    return 0;
  }

  // The card's TLV codec is stricter than DER in two documented ways (no
  // private-class tags, at most three tag bytes); a certificate it cannot
  // read as a tree is not compared.
  try {
    (void)Tag::Parse({data, size});
  } catch (const TLVException&) {
    return 0;
  }
  std::vector<uint8_t> issuer, subject;
  if (!NameContent(X509_get_issuer_name(x509.get()), issuer) ||
      !NameContent(X509_get_subject_name(x509.get()), subject)) {
    return 0;
  }
  if (rv != CKR_OK) std::abort();
  if (parsed.certificate != std::vector<uint8_t>(data, data + size)) std::abort();
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509.get());
  unsigned char* serial_der = nullptr;
  const int serial_length = i2d_ASN1_INTEGER(serial, &serial_der);
  const std::vector<uint8_t> serial_content = Content(serial_der, serial_length);
  OPENSSL_free(serial_der);
  if (parsed.serial_number != serial_content) std::abort();
  if (parsed.issuer != issuer || parsed.subject != subject) std::abort();
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x509.get());
  if (key == nullptr || parsed.public_key_info.empty() ||
      !std::equal(parsed.public_key_info.begin() + 1, parsed.public_key_info.end(),
                  ASN1_STRING_get0_data(key), ASN1_STRING_get0_data(key) + ASN1_STRING_length(key)) ||
      parsed.public_key_info.size() - 1 != static_cast<size_t>(ASN1_STRING_length(key))) {
    std::abort();
  }
  return 0;
}
