/*
 * Builds a certificate with OpenSSL and returns its DER form beside the bare contents of the
 * fields a reader should find in it. MakeCertificate fills one X509 object, signs it last and only
 * then extracts the expected values from it. Those pass through Der, which encodes an OpenSSL
 * object, and Content, which strips the tag and length.
 */
#include "tests/support/x509_maker.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace lumvarin::test {

namespace {

// The content of a DER TLV with a definite length.
std::vector<uint8_t> Content(const std::vector<uint8_t>& tlv) {
  if (tlv.size() < 2) return {};
  size_t header = 2;
  // In the long form the low seven bits count the length bytes that follow: 30 82 01 0A has a
  // header of 2 + 2 = 4 bytes.
  if (tlv[1] & 0x80) header += tlv[1] & 0x7F;
  return {tlv.begin() + static_cast<long>(header), tlv.end()};
}

// Follows OpenSSL's i2d convention: a call with null returns the length, and a second call writes
// the bytes and advances the pointer it is given. That is why p is separate from the vector.
template <class T, class F>
std::vector<uint8_t> Der(T* value, F encode) {
  const int length = encode(value, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(length));
  unsigned char* p = out.data();
  encode(value, &p);
  return out;
}

}  // namespace

MadeCertificate MakeCertificate(const CertificateRequest& request) {
  MadeCertificate made;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) {
    ADD_FAILURE() << "OpenSSL could not make a key or certificate";
    return made;
  }
  // The version field counts from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), request.serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(request.common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  for (const auto& [text, set] :
       {std::pair{request.not_before, &X509_set1_notBefore},
        std::pair{request.not_after, &X509_set1_notAfter}}) {
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(ASN1_TIME_new(), ASN1_TIME_free);
    // A 13-character string is a UTCTime, 15 characters a GeneralizedTime.
    const bool utc = text.size() == 13;
    const int ok = utc ? ASN1_UTCTIME_set_string(time.get(), text.c_str())
                       : ASN1_GENERALIZEDTIME_set_string(time.get(), text.c_str());
    if (!ok || !set(cert.get(), time.get())) ADD_FAILURE() << "bad time " << text;
  }
  X509_set_pubkey(cert.get(), key.get());
  if (!request.dstu_point.empty()) {
    // OCTET STRING of the point inside the BIT STRING, as DSTU 4145 keys are
    // carried.
    const size_t n = request.dstu_point.size();
    // On success the public key takes over this buffer, so it comes from OPENSSL_malloc and is
    // freed here only on refusal. The single length byte suits points of up to 127 bytes: a
    // 33-byte point is preceded by 04 21.
    auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(n + 2));
    bits[0] = 0x04;
    bits[1] = static_cast<unsigned char>(n);
    std::copy(request.dstu_point.begin(), request.dstu_point.end(), bits + 2);
    if (!X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()),
                                OBJ_txt2obj("1.2.804.2.1.1.1.1.3.1.1", 1), V_ASN1_UNDEF, nullptr,
                                bits, static_cast<int>(n + 2))) {
      OPENSSL_free(bits);
      ADD_FAILURE() << "OpenSSL refused the DSTU 4145 key";
    }
  }
  if (!request.subject_key_identifier.empty()) {
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> ski(
        ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
    ASN1_OCTET_STRING_set(ski.get(), request.subject_key_identifier.data(),
                          static_cast<int>(request.subject_key_identifier.size()));
    X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT);
  }
  // The signature covers the fields set above, so it has to come after them. It is made with the
  // P-256 key even when a DSTU point has replaced the public key; such a certificate does not
  // verify under the key it carries.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    ADD_FAILURE() << "OpenSSL could not sign the certificate";
    return made;
  }

  made.der = Der(cert.get(), i2d_X509);
  // The default serial 0x1234 is encoded as 02 02 12 34, of which Content leaves 12 34.
  made.serial = Content(Der(X509_get_serialNumber(cert.get()), i2d_ASN1_INTEGER));
  made.issuer = Content(Der(X509_get_issuer_name(cert.get()), i2d_X509_NAME));
  made.subject = Content(Der(X509_get_subject_name(cert.get()), i2d_X509_NAME));
  // OpenSSL holds the bit string's data without the leading octet that counts unused bits, so that
  // octet is put back to match the encoded content.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  made.public_key.push_back(0x00);  // unused bits
  made.public_key.insert(made.public_key.end(), bits->data, bits->data + bits->length);
  return made;
}

}  // namespace lumvarin::test
