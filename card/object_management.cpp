// Certificates and data objects stored on the card, and their removal: the
// slot's lists are changed and the object store is rewritten from them.
// Keys are neither created nor destroyed this way.
#include <algorithm>
#include <cstring>
#include <optional>

#include "card/card_brevanta.h"
#include "card/certificate.h"
#include "card/object_builders.h"
#include "card/object_store.h"

namespace lumvarin {

namespace {

ByteView ValueOf(const CK_ATTRIBUTE& entry) {
  return {static_cast<const uint8_t*>(entry.pValue),
          entry.pValue == nullptr ? 0 : static_cast<size_t>(entry.ulValueLen)};
}

bool RemoveByHandle(TokenObjectList& list, CK_OBJECT_HANDLE handle) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const auto& object) { return object && object->handle == handle; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

CK_RV CardBrevanta::CreateObject(SlotRecord& record, std::span<const CK_ATTRIBUTE> object_template,
                                 TokenObjectList& certificates, TokenObjectList& public_keys,
                                 TokenObjectList& data_objects,
                                 std::shared_ptr<TokenObject>& created) {
  if (object_template.empty()) return CKR_TEMPLATE_INCOMPLETE;
  const CK_ATTRIBUTE* value = nullptr;
  std::optional<CK_OBJECT_CLASS> object_class;
  for (const CK_ATTRIBUTE& entry : object_template) {
    if (object_class && value) break;
    if (entry.type == CKA_CLASS && !object_class) {
      if (entry.ulValueLen != sizeof(CK_OBJECT_CLASS) || entry.pValue == nullptr) {
        return CKR_TEMPLATE_INCONSISTENT;
      }
      CK_OBJECT_CLASS read = 0;
      std::memcpy(&read, entry.pValue, sizeof read);
      object_class = read;
    } else if (entry.type == CKA_VALUE && !value) {
      value = &entry;
    }
  }
  if (!object_class || !value) return CKR_TEMPLATE_INCOMPLETE;
  if (*object_class != CKO_CERTIFICATE && *object_class != CKO_DATA) return CKR_ARGUMENTS_BAD;

  std::shared_ptr<TokenObject> object;
  std::vector<CertInfoTag> certificate_entries;
  if (*object_class == CKO_CERTIFICATE) {
    ParsedCertificate certificate;
    if (CK_RV rv = ParseCertificate(ValueOf(*value), certificate); rv != CKR_OK) return rv;
    ByteView label;
    for (const CK_ATTRIBUTE& entry : object_template) {
      if (entry.type == CKA_LABEL) {
        label = ValueOf(entry);
        break;
      }
    }
    object = BuildCertificateObject(certificate.Info(0, label));
    if (!object) return CKR_TEMPLATE_INCOMPLETE;
    const size_t position = certificates.size();
    certificates.push_back(object);
    certificate_entries = BuildCertInfoTags(certificates, public_keys);
    // Only a certificate of one of the slot's keys can be stored.
    if (certificate_entries.size() <= position) return CKR_ARGUMENTS_BAD;
  } else {
    DataObjectInfo info;
    for (const CK_ATTRIBUTE& entry : object_template) {
      switch (entry.type) {
        case CKA_LABEL: info.label = ValueOf(entry); break;
        case CKA_APPLICATION: info.application = ValueOf(entry); break;
        case CKA_VALUE: info.value = ValueOf(entry); break;
        case CKA_OBJECT_ID: info.object_id = ValueOf(entry); break;
        default: break;
      }
    }
    if (info.label.empty() || info.application.empty() || info.value.empty()) {
      return CKR_ARGUMENTS_BAD;
    }
    object = BuildDataObject(info);
    if (!object) return CKR_TEMPLATE_INCOMPLETE;
    data_objects.push_back(object);
    certificate_entries = BuildCertInfoTags(certificates, public_keys);
  }

  if (CK_RV rv = WriteObjectStore(record, certificate_entries, BuildDataInfoTags(data_objects));
      rv != CKR_OK) {
    return rv;
  }
  created = std::move(object);
  return CKR_OK;
}

CK_RV CardBrevanta::DestroyObject(SlotRecord& record, TokenObjectList& certificates,
                                  TokenObjectList& public_keys, TokenObjectList& data_objects,
                                  std::shared_ptr<TokenObject> object) {
  if (!object) return CKR_ARGUMENTS_BAD;
  if (!RemoveByHandle(certificates, object->handle) &&
      !RemoveByHandle(data_objects, object->handle)) {
    return CKR_ACTION_PROHIBITED;  // keys live in their key applications
  }
  return WriteObjectStore(record, BuildCertInfoTags(certificates, public_keys),
                          BuildDataInfoTags(data_objects));
}

}  // namespace lumvarin
