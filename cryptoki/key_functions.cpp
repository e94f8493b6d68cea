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

// What a key-pair call carries from its registry step through the card step
// to its filing step.
struct KeyPairCall {
  std::shared_ptr<Device> device;
  std::shared_ptr<Slot> slot;
  // Replacing the pair of an existing key application: the two objects keep
  // their handles and get the new point and identifier.
  bool regenerate = false;
  CK_OBJECT_HANDLE public_handle = 0, private_handle = 0;
  Bytes application;  // the key application of the pair replaced
  const CK_ATTRIBUTE* label = nullptr;  // the label the replaced pair takes, if any
  std::vector<uint8_t> ec_point, id;
  // A new pair: the curve asked for; the registry's objects of a replaced
  // pair, or the objects the card made for a new one.
  std::span<const uint8_t> ec_params;
  std::shared_ptr<TokenObject> public_key, private_key;
};

// The registry step of a pair replaced in place. Module lock held.
CK_RV PrepareRegeneration(Session& session, KeyPairCall& call) {
  auto private_it = session.FindSeen(call.private_handle);
  if (private_it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
  auto public_it = session.FindSeen(call.public_handle);
  if (public_it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
  const TokenObject& private_key = *private_it->second;
  const TokenObject& public_key = *public_it->second;
  if (private_key.IsTrue(CKA_PRIVATE) && !IsUserSession(session)) return CKR_USER_NOT_LOGGED_IN;

  Bytes private_id, public_id;
  if (CK_RV rv = ReadAttribute(private_key, CKA_ID, private_id); rv != CKR_OK) return rv;
  if (CK_RV rv = ReadAttribute(public_key, CKA_ID, public_id); rv != CKR_OK) return rv;
  if (private_key.slot_id != public_key.slot_id || private_id != public_id) {
    return CKR_ARGUMENTS_BAD;
  }
  call.private_key = private_it->second;
  call.public_key = public_it->second;
  call.application = private_key.key_application;
  call.regenerate = true;
  return CKR_OK;
}

CK_RV PrepareKeyPair(CK_SESSION_HANDLE hSession, Session& session, const CK_ATTRIBUTE* pub,
                     CK_ULONG pub_count, const CK_ATTRIBUTE* priv, CK_ULONG priv_count,
                     KeyPairCall& call) {
  if (!session.device || !session.slot) return CKR_DEVICE_REMOVED;
  if (HasRepeatedType(pub, pub_count) || HasRepeatedType(priv, priv_count)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (!TemplatesFitKeyPair(pub, pub_count, priv, priv_count)) return CKR_TEMPLATE_INCONSISTENT;
  call.device = session.device;
  call.slot = session.slot;

  const CK_ATTRIBUTE* public_id = FirstEntry(pub, pub_count, CKA_ID);
  if (public_id != nullptr && (public_id->ulValueLen != 0 || public_id->pValue != nullptr)) {
    const CK_ATTRIBUTE* private_id = FirstEntry(priv, priv_count, CKA_ID);
    if (private_id != nullptr && !SameValue(*private_id, *public_id)) return CKR_ARGUMENTS_BAD;
    // The card replaces the key in place: the same rights as making one.
    if (!IsReadWrite(session)) return CKR_SESSION_READ_ONLY;
    const CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    const CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    const CK_ATTRIBUTE public_key[2] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&public_class), sizeof public_class},
        {CKA_ID, public_id->pValue, public_id->ulValueLen}};
    const CK_ATTRIBUTE private_key[2] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&private_class), sizeof private_class},
        {CKA_ID, public_id->pValue, public_id->ulValueLen}};
    if (CK_RV rv = FindKeyObjectsById(hSession, pub, pub_count, public_key, &call.public_handle);
        rv != CKR_OK) {
      return rv;
    }
    if (CK_RV rv =
            FindKeyObjectsById(hSession, priv, priv_count, private_key, &call.private_handle);
        rv != CKR_OK) {
      return rv;
    }
    if (CK_RV rv = PrepareRegeneration(session, call); rv != CKR_OK) return rv;
    const CK_ATTRIBUTE* label = FirstEntry(pub, pub_count, CKA_LABEL);
    if (HasValue(label)) call.label = label;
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
  if (!IsReadWrite(session)) return CKR_SESSION_READ_ONLY;
  call.ec_params = {static_cast<const uint8_t*>(curve->pValue), curve->ulValueLen};
  return CKR_OK;
}

// The card step: the card makes the pair. Card lock held, module lock not.
CK_RV MakeKeyPair(const CK_MECHANISM* mechanism, KeyPairCall& call) {
  SlotRecord& record = call.slot->record;
  if (!call.regenerate) {
    if (CK_RV rv = call.device->GenerateKeyPair(mechanism, record, call.ec_params,
                                                call.public_key, call.private_key);
        rv != CKR_OK) {
      return rv;
    }
    return call.public_key && call.private_key ? CKR_OK : CKR_DEVICE_ERROR;
  }
  if (CK_RV rv = call.device->RegenerateKeyPair(mechanism, record, call.application,
                                                call.ec_point, call.id);
      rv != CKR_OK) {
    return rv;
  }
  // 04 ‖ n ‖ compressed point.
  const std::vector<uint8_t>& point = call.ec_point;
  if (point.size() < 2 || point[0] != 0x04 || point[1] != point.size() - 2) {
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

// The filing step. Module lock held.
CK_RV FileKeyPair(Session& session, KeyPairCall& call, CK_OBJECT_HANDLE_PTR phPublicKey,
                  CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (call.regenerate) {
    TokenObject& private_key = *call.private_key;
    TokenObject& public_key = *call.public_key;
    ReplaceAttribute(private_key, CKA_ID, call.id);
    ReplaceAttribute(public_key, CKA_ID, call.id);
    ReplaceAttribute(private_key, CKA_LABEL, {});
    ReplaceAttribute(public_key, CKA_LABEL, {});
    const size_t n = std::min<size_t>(public_key.size, call.ec_point.size());
    ReplaceAttribute(public_key, CKA_EC_POINT, std::span(call.ec_point).first(n));
    if (call.label != nullptr) {
      const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(call.label->pValue),
                                           call.label->ulValueLen);
      ReplaceAttribute(private_key, CKA_LABEL, bytes);
      ReplaceAttribute(public_key, CKA_LABEL, bytes);
    }
    *phPrivateKey = call.private_handle;
    *phPublicKey = call.public_handle;
    return CKR_OK;
  }
  for (const auto& key : {call.private_key, call.public_key}) {
    key->slot_id = session.slot_id;
    if (CK_RV rv = FileObject(key, session.handle); rv != CKR_OK) return rv;
    session.AddObject(key);
  }
  *phPrivateKey = call.private_key->handle;
  *phPublicKey = call.public_key->handle;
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
  KeyPairCall call;
  const CK_RV rv = OnSlotCard(
      hSession,
      [&](Session& session) {
        return PrepareKeyPair(hSession, session, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                              pPrivateKeyTemplate, ulPrivateKeyAttributeCount, call);
      },
      [&] { return MakeKeyPair(pMechanism, call); },
      [&](Session& session) { return FileKeyPair(session, call, phPublicKey, phPrivateKey); });
  if (rv != CKR_OK) *phPublicKey = *phPrivateKey = 0;
  return rv;
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
  if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulAttributeCount != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  *phKey = 0;
  std::shared_ptr<Device> device;
  std::shared_ptr<Slot> slot;
  std::shared_ptr<TokenObject> base_key, derived;
  return OnSlotCard(
      hSession,
      [&](Session& session) -> CK_RV {
        if (!session.device || !session.slot) return CKR_DEVICE_REMOVED;
        if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen == 0) {
          return CKR_MECHANISM_PARAM_INVALID;
        }
        auto it = session.FindSeen(hBaseKey);
        if (it == session.objects_seen.end()) return CKR_KEY_HANDLE_INVALID;
        const TokenObject& key = *it->second;
        if (!key.HasAttributeValue(CKA_DERIVE, &kTrue, 1)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (HasRepeatedType(pTemplate, ulAttributeCount)) return CKR_TEMPLATE_INCONSISTENT;
        if (key.IsTrue(CKA_PRIVATE) && !IsUserSession(session)) return CKR_USER_NOT_LOGGED_IN;
        // The card step reads a copy: the registry's object may change under
        // the module lock meanwhile.
        base_key = std::make_shared<TokenObject>(key);
        device = session.device;
        slot = session.slot;
        return CKR_OK;
      },
      [&]() -> CK_RV {
        if (CK_RV rv = device->DeriveKey(pMechanism, slot->record, base_key,
                                         {pTemplate, ulAttributeCount}, derived);
            rv != CKR_OK) {
          return rv;
        }
        return derived ? CKR_OK : CKR_DEVICE_ERROR;
      },
      [&](Session& session) -> CK_RV {
        // Drawn against the registry too, so that no object a later search
        // finds can share the handle.
        CK_OBJECT_HANDLE handle = 0;
        if (CK_RV rv = NewObjectHandle(&handle); rv != CKR_OK) return rv;
        derived->handle = handle;
        session.AddObject(derived);
        *phKey = handle;
        return CKR_OK;
      });
}

}  // extern "C"
