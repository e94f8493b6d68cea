// Key-pair generation and key derivation. The card makes key pairs, either
// in a free key application or in place of an existing pair whose objects
// keep their handles; key agreement runs on the card and the derivation in
// the card layer. This layer checks templates, keys and login state and
// files what comes back.
#include <algorithm>
#include <cstring>

#include "cryptoki/entry.h"
#include "cryptoki/object_search.h"
#include "cryptoki/session.h"
#include "pkcs11/vendor.h"

using namespace lumvarin;

namespace {

const CK_BBOOL kTrue = CK_TRUE;
// The DER of a named curve's object identifier is far shorter.
constexpr CK_ULONG kMaxEcParamsLength = 64;
const CK_BBOOL kFalse = CK_FALSE;

std::span<const uint8_t> BoolBytes(const CK_BBOOL& value) { return {&value, 1}; }

// The first entry of the type, or null.
const CK_ATTRIBUTE* FirstEntry(const CK_ATTRIBUTE* entries, CK_ULONG count,
                               CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (entries[i].type == type) return &entries[i];
  }
  return nullptr;
}

bool HasValue(const CK_ATTRIBUTE* entry) {
  return entry != nullptr && entry->pValue != nullptr && entry->ulValueLen != 0;
}

bool SameValue(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b) {
  return a.ulValueLen == b.ulValueLen &&
         (a.ulValueLen == 0 || (a.pValue != nullptr && b.pValue != nullptr &&
                                std::memcmp(a.pValue, b.pValue, a.ulValueLen) == 0));
}

bool TemplatesFitKeyPair(const CK_ATTRIBUTE* pub, CK_ULONG pub_count, const CK_ATTRIBUTE* priv,
                         CK_ULONG priv_count) {
  const Bytes private_class = UlongBytes(CKO_PRIVATE_KEY);
  const Bytes public_class = UlongBytes(CKO_PUBLIC_KEY);
  const Bytes key_type = UlongBytes(CKK_LUMVARIN_DSTU4145);
  const auto allows = [](const CK_ATTRIBUTE* t, CK_ULONG n, CK_ATTRIBUTE_TYPE type,
                         std::span<const uint8_t> value) {
    return TemplateAllowsValue(t, n, type, value);
  };
  return allows(priv, priv_count, CKA_CLASS, private_class) &&
         allows(priv, priv_count, CKA_KEY_TYPE, key_type) &&
         allows(priv, priv_count, CKA_TOKEN, BoolBytes(kTrue)) &&
         allows(priv, priv_count, CKA_PRIVATE, BoolBytes(kTrue)) &&
         allows(priv, priv_count, CKA_SENSITIVE, BoolBytes(kTrue)) &&
         allows(priv, priv_count, CKA_SIGN, BoolBytes(kTrue)) &&
         allows(priv, priv_count, CKA_EXTRACTABLE, BoolBytes(kFalse)) &&
         allows(pub, pub_count, CKA_CLASS, public_class) &&
         allows(pub, pub_count, CKA_KEY_TYPE, key_type) &&
         allows(pub, pub_count, CKA_TOKEN, BoolBytes(kTrue)) &&
         allows(pub, pub_count, CKA_VERIFY, BoolBytes(kTrue));
}

bool IsReadWrite(const Session& session) {
  return session.state == CKS_RW_USER_FUNCTIONS || session.state == CKS_RW_SO_FUNCTIONS;
}

// Reads an attribute of an object with the two-call idiom.
CK_RV ReadAttribute(const TokenObject& object, CK_ATTRIBUTE_TYPE type, Bytes& value) {
  CK_ATTRIBUTE entry{type, nullptr, 0};
  if (CK_RV rv = object.GetAttributeValue(&entry, 1); rv != CKR_OK) return rv;
  value.resize(entry.ulValueLen);
  entry.pValue = value.data();
  return object.GetAttributeValue(&entry, 1);
}

void ReplaceAttribute(TokenObject& object, CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value) {
  object.attributes[type] = Bytes(value.begin(), value.end());
  if (type == CKA_LABEL) object.SetLabel(value);
}

// Replaces the pair of an existing key application; the two objects keep
// their handles and get the new point and identifier.
CK_RV RegenerateKeyPair(Session& session, const CK_MECHANISM* mechanism,
                        CK_OBJECT_HANDLE public_handle, CK_OBJECT_HANDLE private_handle) {
  auto private_it = session.FindSeen(private_handle);
  if (private_it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
  auto public_it = session.FindSeen(public_handle);
  if (public_it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
  TokenObject& private_key = *private_it->second;
  TokenObject& public_key = *public_it->second;
  if (private_key.IsTrue(CKA_PRIVATE) && !IsUserSession(session)) return CKR_USER_NOT_LOGGED_IN;

  Bytes private_id, public_id;
  if (CK_RV rv = ReadAttribute(private_key, CKA_ID, private_id); rv != CKR_OK) return rv;
  if (CK_RV rv = ReadAttribute(public_key, CKA_ID, public_id); rv != CKR_OK) return rv;
  if (private_key.slot_id != public_key.slot_id || private_id != public_id) {
    return CKR_ARGUMENTS_BAD;
  }

  std::vector<uint8_t> ec_point, id;
  if (CK_RV rv = session.device->RegenerateKeyPair(mechanism, session.slot->record,
                                                   private_key.key_application, ec_point, id);
      rv != CKR_OK) {
    return rv;
  }
  // 04 ‖ n ‖ compressed point.
  if (ec_point.size() < 2 || ec_point[0] != 0x04 || ec_point[1] != ec_point.size() - 2) {
    return CKR_DEVICE_ERROR;
  }
  ReplaceAttribute(private_key, CKA_ID, id);
  ReplaceAttribute(public_key, CKA_ID, id);
  ReplaceAttribute(private_key, CKA_LABEL, {});
  ReplaceAttribute(public_key, CKA_LABEL, {});
  const size_t n = std::min<size_t>(public_key.size, ec_point.size());
  ReplaceAttribute(public_key, CKA_EC_POINT, std::span(ec_point).first(n));
  return CKR_OK;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_ATTRIBUTE_PTR pub, CK_ULONG pub_count, CK_ATTRIBUTE_PTR priv,
                      CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR phPublicKey,
                      CK_OBJECT_HANDLE_PTR phPrivateKey) {
  std::shared_ptr<Session> session;
  if (CK_RV rv = FindSession(hSession, &session); rv != CKR_OK) return rv;
  if (!session->device || !session->slot) return CKR_DEVICE_REMOVED;
  if (HasRepeatedType(pub, pub_count) || HasRepeatedType(priv, priv_count)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (!TemplatesFitKeyPair(pub, pub_count, priv, priv_count)) return CKR_TEMPLATE_INCONSISTENT;

  const CK_ATTRIBUTE* public_id = FirstEntry(pub, pub_count, CKA_ID);
  if (public_id != nullptr && (public_id->ulValueLen != 0 || public_id->pValue != nullptr)) {
    const CK_ATTRIBUTE* private_id = FirstEntry(priv, priv_count, CKA_ID);
    if (private_id != nullptr && !SameValue(*private_id, *public_id)) return CKR_ARGUMENTS_BAD;
    // The card replaces the key in place: the same rights as making one.
    if (!IsReadWrite(*session)) return CKR_SESSION_READ_ONLY;
    const CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    const CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    const CK_ATTRIBUTE public_key[2] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&public_class), sizeof public_class},
        {CKA_ID, public_id->pValue, public_id->ulValueLen}};
    const CK_ATTRIBUTE private_key[2] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&private_class), sizeof private_class},
        {CKA_ID, public_id->pValue, public_id->ulValueLen}};
    CK_OBJECT_HANDLE public_handle = 0, private_handle = 0;
    if (CK_RV rv = FindKeyObjectsById(hSession, pub, pub_count, public_key, &public_handle);
        rv != CKR_OK) {
      return rv;
    }
    if (CK_RV rv = FindKeyObjectsById(hSession, priv, priv_count, private_key, &private_handle);
        rv != CKR_OK) {
      return rv;
    }
    if (CK_RV rv = RegenerateKeyPair(*session, pMechanism, public_handle, private_handle);
        rv != CKR_OK) {
      return rv;
    }
    const CK_ATTRIBUTE* label = FirstEntry(pub, pub_count, CKA_LABEL);
    if (HasValue(label)) {
      const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(label->pValue),
                                           label->ulValueLen);
      ReplaceAttribute(*session->objects_seen.at(private_handle), CKA_LABEL, bytes);
      ReplaceAttribute(*session->objects_seen.at(public_handle), CKA_LABEL, bytes);
    }
    *phPrivateKey = private_handle;
    *phPublicKey = public_handle;
    return CKR_OK;
  }

  const CK_ATTRIBUTE* private_params = FirstEntry(priv, priv_count, CKA_EC_PARAMS);
  const CK_ATTRIBUTE* public_params = FirstEntry(pub, pub_count, CKA_EC_PARAMS);
  const CK_ATTRIBUTE* curve = HasValue(private_params) ? private_params : public_params;
  if (!HasValue(curve)) return CKR_TEMPLATE_INCOMPLETE;
  // Lengths first: parameters longer than any named curve's name no curve
  // the card has, and are never compared or handed on.
  for (const CK_ATTRIBUTE* params : {private_params, public_params}) {
    if (HasValue(params) && params->ulValueLen > kMaxEcParamsLength) return CKR_ARGUMENTS_BAD;
  }
  if (HasValue(private_params) && HasValue(public_params) &&
      !SameValue(*private_params, *public_params)) {
    return CKR_ARGUMENTS_BAD;
  }
  if (!IsReadWrite(*session)) return CKR_SESSION_READ_ONLY;

  std::shared_ptr<TokenObject> public_key, private_key;
  const std::span<const uint8_t> ec_params(static_cast<const uint8_t*>(curve->pValue),
                                           curve->ulValueLen);
  if (CK_RV rv = session->device->GenerateKeyPair(pMechanism, session->slot->record, ec_params,
                                                  public_key, private_key);
      rv != CKR_OK) {
    return rv;
  }
  if (!public_key || !private_key) return CKR_DEVICE_ERROR;
  for (const auto& key : {private_key, public_key}) {
    key->slot_id = session->slot_id;
    if (CK_RV rv = FileObject(key, session->handle); rv != CKR_OK) return rv;
    session->AddObject(key);
  }
  *phPrivateKey = private_key->handle;
  *phPublicKey = public_key->handle;
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
      (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount != 0) ||
      (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  *phPublicKey = 0;
  *phPrivateKey = 0;
  return SerialisedOnCard(hSession, [&]() -> CK_RV {
    const CK_RV rv = GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate,
                                     ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                     ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    if (rv != CKR_OK) *phPublicKey = *phPrivateKey = 0;
    return rv;
  });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
  if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulAttributeCount != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  *phKey = 0;
  return SerialisedOnCard(hSession, [&]() -> CK_RV {
    std::shared_ptr<Session> session;
    if (CK_RV rv = FindSession(hSession, &session); rv != CKR_OK) return rv;
    if (!session->device || !session->slot) return CKR_DEVICE_REMOVED;
    if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen == 0) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    auto it = session->FindSeen(hBaseKey);
    if (it == session->objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
    const std::shared_ptr<TokenObject> base_key = it->second;
    if (!base_key->HasAttributeValue(CKA_DERIVE, &kTrue, 1)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (HasRepeatedType(pTemplate, ulAttributeCount)) return CKR_TEMPLATE_INCONSISTENT;
    if (base_key->IsTrue(CKA_PRIVATE) && !IsUserSession(*session)) return CKR_USER_NOT_LOGGED_IN;

    std::shared_ptr<TokenObject> derived;
    if (CK_RV rv = session->device->DeriveKey(pMechanism, session->slot->record, base_key,
                                              {pTemplate, ulAttributeCount}, derived);
        rv != CKR_OK) {
      return rv;
    }
    if (!derived) return CKR_DEVICE_ERROR;
    // Drawn against the registry too, so that no object a later search finds
    // can share the handle.
    CK_OBJECT_HANDLE handle = 0;
    if (CK_RV rv = NewObjectHandle(&handle); rv != CKR_OK) return rv;
    derived->handle = handle;
    session->AddObject(derived);
    *phKey = handle;
    return CKR_OK;
  });
}

}  // extern "C"
