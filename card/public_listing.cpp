// The public listing at every slot refresh, without a PIN: the data objects
// of the card's object store, and for every index entry the public-key
// object of the key it certifies followed by the certificate object.
#include <algorithm>

#include "card/card_brevanta.h"
#include "card/certificate.h"
#include "card/key_application.h"
#include "card/object_builders.h"
#include "card/object_store.h"

namespace lumvarin {

namespace {

// A 10-byte key-application identifier of this card family.
bool IsKeyApplication(std::span<const uint8_t> application) {
  if (application.size() != kKeyApplicationAidLength) return false;
  const KeyApplicationAid prefix = MakeKeyApplicationAid(0);
  return std::equal(prefix.begin(), prefix.end() - 1, application.begin());
}

}  // namespace

TokenObjectList CardBrevanta::ListPublicObjects(CK_SESSION_HANDLE, CK_SLOT_ID slot_id,
                                                SlotRecord& record) {
  objects_.clear();
  // A reader without a recognised card of this family has no store to read.
  if (record.device_type != GetType()) return objects_;
  const ObjectStoreContents store = ReadObjectStore(record);

  if (store.data_list) {
    TokenObjectList data_objects;
    if (ParseDataObjectList(*store.data_list, slot_id, data_objects) == CKR_OK) {
      objects_.insert(objects_.end(), data_objects.begin(), data_objects.end());
    }
  }
  if (!store.index) return objects_;

  for (size_t n = 1;; ++n) {
    StoreIndexEntry entry;
    const CK_RV rv = ReadIndexEntry(*store.index, n, entry);
    if (rv == CKR_DATA_LEN_RANGE) break;
    if (rv != CKR_OK || !IsKeyApplication(entry.application)) continue;
    ParsedCertificate certificate;
    if (ParseCertificate(entry.certificate, certificate) != CKR_OK) continue;
    const uint8_t key_type = KeyTypeOf(entry.application.back());
    if (key_type != kKeyTypeSignature257 && key_type != kKeyTypeAgreement431) continue;

    auto certificate_object = BuildCertificateObject(certificate.Info(slot_id, entry.label));
    if (!certificate_object) continue;

    const auto tag = SlotDataTagBytes(entry.application);
    std::vector<uint8_t> point{0x04, static_cast<uint8_t>(entry.public_point.size())};
    point.insert(point.end(), entry.public_point.begin(), entry.public_point.end());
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
    auto public_key = BuildKeyObject(key);
    if (!public_key) continue;

    objects_.push_back(std::move(public_key));
    certificate_object->slot_id = slot_id;
    objects_.push_back(std::move(certificate_object));
  }
  return objects_;
}

}  // namespace lumvarin
