// The attribute types each kind of object may carry, by the PKCS#11 object
// hierarchy: storage objects, certificates and X.509 certificates, keys and
// public, private and secret keys. Object templates are checked against them.
#pragma once

#include <algorithm>
#include <array>
#include <span>

#include "pkcs11/pkcs11.h"

namespace lumvarin {

// Answers whether an attribute type belongs to one level of the object hierarchy, by a linear
// search of a fixed array. Each set lists its own level alone, so a full check of a private key
// asks the storage, key and private key sets in turn: CKA_LABEL is found in the first, CKA_ID in
// the second, CKA_SIGN in the third. The sets are views over the constant arrays below and hold no
// state that changes.
class AttributeTypeSet {
 public:
  // Keeps a view and copies nothing, so the array behind members must outlive the set; a temporary
  // array would leave it dangling.
  constexpr explicit AttributeTypeSet(std::span<const CK_ATTRIBUTE_TYPE> members)
      : members_(members) {}
  constexpr bool Contains(CK_ATTRIBUTE_TYPE type) const {
    return std::find(members_.begin(), members_.end(), type) != members_.end();
  }
  constexpr std::span<const CK_ATTRIBUTE_TYPE> members() const { return members_; }

 private:
  std::span<const CK_ATTRIBUTE_TYPE> members_;
};

namespace attribute_sets_detail {
// The count must match the list. A larger one compiles and fills the rest with zeros, and zero is
// CKA_CLASS, which would then count as a member; a smaller one does not compile.
inline constexpr std::array<CK_ATTRIBUTE_TYPE, 6> kStorage = {
    CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_COPYABLE, CKA_DESTROYABLE};
inline constexpr std::array<CK_ATTRIBUTE_TYPE, 6> kCertificate = {
    CKA_CERTIFICATE_TYPE, CKA_TRUSTED,    CKA_CERTIFICATE_CATEGORY,
    CKA_CHECK_VALUE,      CKA_START_DATE, CKA_END_DATE};
inline constexpr std::array<CK_ATTRIBUTE_TYPE, 6> kX509 = {
    CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_URL};
// CKA_ID and the two dates also stand in certificate sets, so finding a type here does not prove
// that the object is a key.
inline constexpr std::array<CK_ATTRIBUTE_TYPE, 8> kKey = {
    CKA_KEY_TYPE, CKA_ID,    CKA_START_DATE,        CKA_END_DATE,
    CKA_DERIVE,   CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALLOWED_MECHANISMS};
inline constexpr std::array<CK_ATTRIBUTE_TYPE, 8> kPublicKey = {
    CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY,        CKA_VERIFY_RECOVER,
    CKA_WRAP,    CKA_TRUSTED, CKA_WRAP_TEMPLATE, CKA_PUBLIC_KEY_INFO};
inline constexpr std::array<CK_ATTRIBUTE_TYPE, 14> kPrivateKey = {
    CKA_SUBJECT,           CKA_SENSITIVE,         CKA_DECRYPT,
    CKA_SIGN,              CKA_SIGN_RECOVER,      CKA_UNWRAP,
    CKA_EXTRACTABLE,       CKA_ALWAYS_SENSITIVE,  CKA_NEVER_EXTRACTABLE,
    CKA_WRAP_WITH_TRUSTED, CKA_UNWRAP_TEMPLATE,   CKA_ALWAYS_AUTHENTICATE,
    CKA_SECONDARY_AUTH,    CKA_PUBLIC_KEY_INFO};
inline constexpr std::array<CK_ATTRIBUTE_TYPE, 15> kSecretKey = {
    CKA_SENSITIVE,         CKA_ENCRYPT,     CKA_DECRYPT,          CKA_SIGN,
    CKA_VERIFY,            CKA_WRAP,        CKA_UNWRAP,           CKA_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,  CKA_NEVER_EXTRACTABLE, CKA_CHECK_VALUE, CKA_WRAP_WITH_TRUSTED,
    CKA_TRUSTED,           CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE};
}  // namespace attribute_sets_detail

// Built at compile time over arrays of static storage, so the sets can be used even while other
// globals are being initialised.
inline constexpr AttributeTypeSet StorageAttributeSet{attribute_sets_detail::kStorage};
inline constexpr AttributeTypeSet CertificateAttributeSet{attribute_sets_detail::kCertificate};
inline constexpr AttributeTypeSet X509AttributeSet{attribute_sets_detail::kX509};
inline constexpr AttributeTypeSet KeyAttributeSet{attribute_sets_detail::kKey};
inline constexpr AttributeTypeSet PublicKeyAttributeSet{attribute_sets_detail::kPublicKey};
inline constexpr AttributeTypeSet PrivateKeyAttributeSet{attribute_sets_detail::kPrivateKey};
inline constexpr AttributeTypeSet SecretKeyAttributeSet{attribute_sets_detail::kSecretKey};

}  // namespace lumvarin
