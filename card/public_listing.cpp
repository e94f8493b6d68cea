// The public listing at every slot refresh, without a PIN: the data objects
// of the card's object store, and for every index entry the public-key
// object of the key it certifies followed by the certificate object. An
// entry is listed as far as it can be read: a certificate whose key is not a
// DSTU 4145 key of one of the card's key applications still gives its
// certificate object.
#include <algorithm>

#include "card/card_brevanta.h"
#include "card/certificate.h"
#include "card/key_application.h"
#include "card/object_builders.h"
#include "card/object_store.h"
#include "card/point_conversion.h"

namespace lumvarin {

namespace {

// A 10-byte key-application identifier of this card family.
bool IsKeyApplication(std::span<const uint8_t> application) {
  if (application.size() != kKeyApplicationAidLength) return false;
  const KeyApplicationAid prefix = MakeKeyApplicationAid(0);
  return std::equal(prefix.begin(), prefix.end() - 1, application.begin());
}

// The public key the entry records for its key application, when the entry
// names one of the card's key types and holds a point of that curve's size.
std::shared_ptr<TokenObject> EntryPublicKey(const StoreIndexEntry& entry, CK_SLOT_ID slot_id) {
  if (!IsKeyApplication(entry.application)) return nullptr;
  const uint8_t key_type = KeyTypeOf(entry.application.back());
  if (key_type != kKeyTypeSignature257 && key_type != kKeyTypeAgreement431) return nullptr;
  if (entry.public_point.size() != FieldLength(key_type)) return nullptr;

  const auto tag = SlotDataTagBytes(entry.application);
  const std::vector<uint8_t> point = EcPointValue(entry.public_point);
  const auto mechanisms = AllowedMechanisms(key_type);
  CardKeyInfo key;
  key.slot_id = slot_id;
  key.key_length = point.size();
  key.key_value = point;
  key.label = entry.label;
  key.application = tag;
  key.id = entry.identifier;
  key.ec_params = EcParams(key_type);
  key.token = true;
  key.local = true;
  key.verify = true;
  key.allowed_mechanisms = {reinterpret_cast<const uint8_t*>(mechanisms.data()),
                            mechanisms.size_bytes()};
  return BuildKeyObject(key);
}

}  // namespace

TokenObjectList CardBrevanta::ListPublicObjects(CK_SESSION_HANDLE, CK_SLOT_ID slot_id,
                                                SlotRecord& record) {
  // A list of this call's own: listings of two slots may run at once.
  TokenObjectList objects;
  // A reader without a recognised card of this family has no store to read.
  if (record.device_type != GetType()) return objects;
  const ObjectStoreContents store = ReadObjectStore(record);

  if (store.data_list) {
    TokenObjectList data_objects;
    if (ParseDataObjectList(*store.data_list, slot_id, data_objects) == CKR_OK) {
      objects.insert(objects.end(), data_objects.begin(), data_objects.end());
    }
  }
  if (!store.index) return objects;

  // One pass over the index: every entry is parsed once, and a damaged one
  // is skipped.
  for (const ByteString& encoding : SplitIndex(*store.index)) {
    StoreIndexEntry entry;
    if (ReadIndexEntry(encoding, entry) != CKR_OK) continue;
    ParsedCertificate certificate;
    if (ParseCertificate(entry.certificate, certificate) != CKR_OK) continue;
    auto certificate_object = BuildCertificateObject(certificate.Info(slot_id, entry.label));
    if (!certificate_object) continue;
    certificate_object->slot_id = slot_id;
    certificate_object->store_entry = encoding;

    if (auto public_key = EntryPublicKey(entry, slot_id)) {
      public_key->store_entry = encoding;
      objects.push_back(std::move(public_key));
    }
    objects.push_back(std::move(certificate_object));
  }
  return objects;
}

}  // namespace lumvarin
