// Creating and destroying objects: certificates and data objects that the
// card layer writes into, or removes from, the card's object store.
#include <algorithm>
#include <array>
#include <cstring>

#include "card/attribute_sets.h"
#include "card/token_object.h"
#include "cryptoki/entry.h"
#include "cryptoki/object_search.h"
#include "cryptoki/session.h"

using namespace lumvarin;

namespace {

// Bounds of what the card's object store keeps.
constexpr CK_ULONG kMaxLabelLength = 1024;
constexpr CK_ULONG kMaxApplicationLength = 1024;
constexpr CK_ULONG kMaxValueLength = 10240;
constexpr CK_ULONG kCertificateIdLength = 32;

CK_ULONG FirstLength(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                     bool* present = nullptr) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (entries[i].type == type) {
      if (present) *present = true;
      return entries[i].ulValueLen;
    }
  }
  if (present) *present = false;
  return 0;
}

bool InRange(CK_ULONG length, CK_ULONG max) { return length >= 1 && length <= max; }

bool IsReadWrite(const Session& session) {
  return session.state == CKS_RW_USER_FUNCTIONS || session.state == CKS_RW_SO_FUNCTIONS;
}

// The slot's certificates, public keys and data objects as the card step
// reads them: copies, since the registry's objects may change under the
// module lock while the card works.
struct StoreObjects {
  TokenObjectList certificates;
  TokenObjectList public_keys;
  TokenObjectList data_objects;
};

TokenObjectList Copies(const TokenObjectList& objects) {
  TokenObjectList copies;
  copies.reserve(objects.size());
  for (const auto& object : objects) copies.push_back(std::make_shared<TokenObject>(*object));
  return copies;
}

// Module lock held.
StoreObjects CollectStore(CK_SLOT_ID slot_id) {
  StoreObjects store;
  TokenObjectList scratch;
  store.certificates = Copies(CollectStoreObjects(slot_id, CKO_CERTIFICATE, scratch));
  store.public_keys = Copies(CollectStoreObjects(slot_id, CKO_PUBLIC_KEY, scratch));
  store.data_objects = Copies(CollectStoreObjects(slot_id, CKO_DATA, scratch));
  return store;
}

// Attribute types of an X.509 certificate beyond the certificate and X.509
// sets, which only these objects have.
constexpr std::array<CK_ATTRIBUTE_TYPE, 5> kMoreCertificateTypes = {
    CKA_PUBLIC_KEY_INFO, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, CKA_HASH_OF_ISSUER_PUBLIC_KEY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN, CKA_NAME_HASH_ALGORITHM};
constexpr std::array<CK_ATTRIBUTE_TYPE, 3> kDataTypes = {CKA_APPLICATION, CKA_OBJECT_ID,
                                                         CKA_VALUE};

// Whether an object of the kinds the template may make knows the type.
bool KnownType(CK_ATTRIBUTE_TYPE type, bool certificate, bool data) {
  if (type == CKA_CLASS || StorageAttributeSet.Contains(type)) return true;
  if (certificate && (CertificateAttributeSet.Contains(type) || X509AttributeSet.Contains(type) ||
                      std::ranges::find(kMoreCertificateTypes, type) != kMoreCertificateTypes.end())) {
    return true;
  }
  return data && std::ranges::find(kDataTypes, type) != kDataTypes.end();
}

CK_RV CheckCreateTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count) {
  // The checks below read the first copy of a type; the object must not be
  // built from another one.
  if (HasRepeatedType(entries, count)) return CKR_TEMPLATE_INCONSISTENT;
  const CK_BBOOL yes = CK_TRUE;
  const std::span<const uint8_t> token{&yes, 1};
  const bool token_object = TemplateAllowsValue(entries, count, CKA_TOKEN, token);
  const bool certificate = token_object &&
                           TemplateAllowsValue(entries, count, CKA_CLASS, UlongBytes(CKO_CERTIFICATE)) &&
                           TemplateAllowsValue(entries, count, CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509)) &&
                           TemplateAllowsValue(entries, count, CKA_CERTIFICATE_CATEGORY, UlongBytes(1));
  const bool data = token_object && TemplateAllowsValue(entries, count, CKA_CLASS, UlongBytes(CKO_DATA));
  if (!certificate && !data) return CKR_TEMPLATE_INCONSISTENT;
  // A type the object would not have is refused, not dropped.
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!KnownType(entries[i].type, certificate, data)) return CKR_ATTRIBUTE_TYPE_INVALID;
  }

  const CK_ULONG id = FirstLength(entries, count, CKA_ID);
  const CK_ULONG label = FirstLength(entries, count, CKA_LABEL);
  const CK_ULONG application = FirstLength(entries, count, CKA_APPLICATION);
  const CK_ULONG value = FirstLength(entries, count, CKA_VALUE);
  if (certificate && application != 0 && id != kCertificateIdLength) return CKR_ARGUMENTS_BAD;
  if (!InRange(label, kMaxLabelLength)) return CKR_ARGUMENTS_BAD;
  if (data && !InRange(application, kMaxApplicationLength)) return CKR_ARGUMENTS_BAD;
  if (!InRange(value, kMaxValueLength)) return CKR_ARGUMENTS_BAD;
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  // A call that fails hands back no handle.
  *phObject = CK_INVALID_HANDLE;
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<Device> device;
  std::shared_ptr<Slot> slot;
  StoreObjects store;
  std::shared_ptr<TokenObject> created;
  return OnSlotCard(
      hSession,
      [&](Session& session) -> CK_RV {
        if (CK_RV rv = CheckCreateTemplate(pTemplate, ulCount); rv != CKR_OK) return rv;
        store = CollectStore(session.slot_id);
        if (!IsReadWrite(session)) return CKR_SESSION_READ_ONLY;
        if (!session.device || !session.slot) return CKR_DEVICE_REMOVED;
        device = session.device;
        slot = session.slot;
        return CKR_OK;
      },
      [&]() -> CK_RV {
        if (CK_RV rv = device->CreateObject(slot->record, {pTemplate, ulCount}, store.certificates,
                                            store.public_keys, store.data_objects, created);
            rv != CKR_OK) {
          return rv;
        }
        return created ? CKR_OK : CKR_DEVICE_ERROR;
      },
      [&](Session& session) -> CK_RV {
        created->slot_id = session.slot_id;
        if (CK_RV rv = FileObject(created, session.handle); rv != CKR_OK) return rv;
        *phObject = session.AddObject(created);
        return CKR_OK;
      });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  std::shared_ptr<Device> device;
  std::shared_ptr<Slot> slot;
  StoreObjects store;
  std::shared_ptr<TokenObject> found, object;
  return OnSlotCard(
      hSession,
      [&](Session& session) -> CK_RV {
        if (hObject == 0) return CKR_OBJECT_HANDLE_INVALID;
        store = CollectStore(session.slot_id);
        if (!IsReadWrite(session)) return CKR_SESSION_READ_ONLY;
        if (CK_RV rv = LookUpObject(session, hObject, &found); rv != CKR_OK) return rv;
        if (!session.device || !session.slot) return CKR_DEVICE_REMOVED;
        object = std::make_shared<TokenObject>(*found);
        device = session.device;
        slot = session.slot;
        return CKR_OK;
      },
      [&]() -> CK_RV {
        const CK_RV rv = device->DestroyObject(slot->record, store.certificates,
                                               store.public_keys, store.data_objects, object);
        if (rv != CKR_OK) return rv;
        // The card no longer holds the object, so it is gone for every
        // session, including those that found it before, even when the
        // caller's session was closed or its card taken out meanwhile.
        RegistryLock registry(ModuleLock());
        for (const auto& [handle, open] : State().sessions) {
          std::erase_if(open->objects_seen, [&](const auto& seen) {
            return seen.first == hObject || seen.second == found;
          });
        }
        const auto& objects = State().registry.objects();
        if (std::find(objects.begin(), objects.end(), found) != objects.end()) {
          State().registry.RemoveHandle(hObject);
        }
        return CKR_OK;
      },
      [&](Session&) -> CK_RV { return CKR_OK; });
}

}  // extern "C"
