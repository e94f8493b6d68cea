// Certificates and data objects stored on the card, and their removal. Each
// change edits the object store as the card holds it: a new entry is
// appended, a destroyed object's entry is taken out, and every other entry
// stays byte for byte. Keys are neither created nor destroyed this way.
#include <algorithm>
#include <cstring>
#include <optional>

#include "card/card_brevanta.h"
#include "card/certificate.h"
#include "card/key_application.h"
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

ByteString AttributeOrEmpty(const TokenObject& object, CK_ATTRIBUTE_TYPE type) {
  const Bytes* value = object.FindAttribute(type);
  return value != nullptr ? *value : ByteString{};
}

// The index entries of a new certificate: one for each key application
// among the public keys whose CKA_ID is the certificate's.
std::vector<ByteString> CertificateEntries(const TokenObject& certificate,
                                           const TokenObjectList& public_keys) {
  const Bytes* id = certificate.FindAttribute(CKA_ID);
  if (id == nullptr || id->empty()) return {};
  CertInfoTag entry;
  entry.identifier = *id;
  entry.label = AttributeOrEmpty(certificate, CKA_LABEL);
  entry.certificate = AttributeOrEmpty(certificate, CKA_VALUE);
  entry.public_key_info = AttributeOrEmpty(certificate, CKA_PUBLIC_KEY_INFO);

  std::vector<ByteString> applications;
  std::vector<ByteString> entries;
  for (const auto& key : public_keys) {
    SlotDataTag tag;
    if (!key || !key->HasAttributeValue(CKA_ID, id->data(), id->size()) ||
        !ParseSlotDataTag(key->key_application, tag)) {
      continue;
    }
    ByteString application(tag.aid, tag.aid + tag.aid_length);
    if (std::ranges::find(applications, application) != applications.end()) continue;
    applications.push_back(application);
    entry.application = std::move(application);
    entries.push_back(EncodeIndexEntry(entry));
  }
  return entries;
}

// Takes the first entry with exactly this encoding out of the list.
void RemoveEncoding(std::vector<ByteString>& entries, const ByteString& encoding) {
  auto it = std::ranges::find(entries, encoding);
  if (it != entries.end()) entries.erase(it);
}

}  // namespace

CK_RV CardBrevanta::CreateObject(SlotRecord& record, std::span<const CK_ATTRIBUTE> object_template,
                                 TokenObjectList& certificates, TokenObjectList& public_keys,
                                 TokenObjectList& data_objects,
                                 std::shared_ptr<TokenObject>& created) {
  if (object_template.empty()) return CKR_TEMPLATE_INCOMPLETE;
  if (HasRepeatedType(object_template.data(), object_template.size())) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  const CK_ATTRIBUTE* value = nullptr;
  std::optional<CK_OBJECT_CLASS> object_class;
  for (const CK_ATTRIBUTE& entry : object_template) {
    if (entry.type == CKA_CLASS) {
      if (entry.ulValueLen != sizeof(CK_OBJECT_CLASS) || entry.pValue == nullptr) {
        return CKR_TEMPLATE_INCONSISTENT;
      }
      CK_OBJECT_CLASS read = 0;
      std::memcpy(&read, entry.pValue, sizeof read);
      object_class = read;
    } else if (entry.type == CKA_VALUE) {
      value = &entry;
    }
  }
  if (!object_class || !value) return CKR_TEMPLATE_INCOMPLETE;
  if (*object_class != CKO_CERTIFICATE && *object_class != CKO_DATA) return CKR_ARGUMENTS_BAD;

  std::shared_ptr<TokenObject> object;
  std::vector<ByteString> new_index, new_data;
  if (*object_class == CKO_CERTIFICATE) {
    ParsedCertificate certificate;
    if (CK_RV rv = ParseCertificate(ValueOf(*value), certificate); rv != CKR_OK) return rv;
    ByteView label;
    for (const CK_ATTRIBUTE& entry : object_template) {
      if (entry.type == CKA_LABEL) label = ValueOf(entry);
    }
    object = BuildCertificateObject(certificate.Info(0, label));
    if (!object) return CKR_TEMPLATE_INCOMPLETE;
    new_index = CertificateEntries(*object, public_keys);
    // Only a certificate of one of the slot's keys can be stored: the key's
    // application is part of its entry.
    if (new_index.empty()) return CKR_ARGUMENTS_BAD;
    object->store_entry = new_index.front();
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
    DataInfoTag entry{ByteString(info.object_id.begin(), info.object_id.end()),
                      ByteString(info.label.begin(), info.label.end()),
                      ByteString(info.value.begin(), info.value.end()),
                      ByteString(info.application.begin(), info.application.end())};
    new_data.push_back(EncodeDataEntry(entry));
    object->store_entry = new_data.front();
  }

  if (CK_RV rv = EditObjectStore(record,
                                 [&](StoreEntries& entries) {
                                   entries.index.insert(entries.index.end(), new_index.begin(),
                                                        new_index.end());
                                   entries.data.insert(entries.data.end(), new_data.begin(),
                                                       new_data.end());
                                   return CKR_OK;
                                 });
      rv != CKR_OK) {
    return rv;
  }
  (*object_class == CKO_CERTIFICATE ? certificates : data_objects).push_back(object);
  created = std::move(object);
  return CKR_OK;
}

CK_RV CardBrevanta::DestroyObject(SlotRecord& record, TokenObjectList& certificates,
                                  TokenObjectList&, TokenObjectList& data_objects,
                                  std::shared_ptr<TokenObject> object) {
  if (!object) return CKR_ARGUMENTS_BAD;
  const bool certificate = std::ranges::any_of(
      certificates, [&](const auto& o) { return o && o->handle == object->handle; });
  const bool data = !certificate && std::ranges::any_of(data_objects, [&](const auto& o) {
    return o && o->handle == object->handle;
  });
  if (!certificate && !data) return CKR_ACTION_PROHIBITED;  // keys live in their key applications

  // The entry the object came from, or was written as, is the one removed;
  // when the card no longer holds it there is nothing to write.
  if (CK_RV rv = EditObjectStore(record,
                                 [&](StoreEntries& entries) {
                                   RemoveEncoding(certificate ? entries.index : entries.data,
                                                  object->store_entry);
                                   return CKR_OK;
                                 });
      rv != CKR_OK) {
    return rv;
  }
  RemoveByHandle(certificate ? certificates : data_objects, object->handle);
  return CKR_OK;
}

}  // namespace lumvarin
