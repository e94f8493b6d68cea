// The private listing at login: a private-key object for every key
// application that holds a key, and its public-key object unless the public
// listing already has one. Keys are matched to the public listing's
// certificates and public keys by their CKA_ID, the hash of the card's point.
#include <array>
#include <cstring>
#include <vector>

#include "card/apdu.h"
#include "card/card_brevanta.h"
#include "card/commands.h"
#include "card/key_application.h"
#include "card/key_identifier.h"
#include "card/key_objects.h"
#include "card/object_builders.h"
#include "card/point_conversion.h"
#include "card/token_pin.h"

namespace lumvarin {

namespace {

// The first object of this class whose CKA_ID is exactly `id`.
const TokenObject* FindById(const TokenObjectList& objects, CK_OBJECT_CLASS object_class,
                            std::span<const uint8_t> id) {
  for (const auto& object : objects) {
    if (object && object->ObjectClass() == object_class &&
        object->HasAttributeValue(CKA_ID, id.data(), id.size())) {
      return object.get();
    }
  }
  return nullptr;
}

// A certificate with this key's CKA_ID lends the key its label when the
// label reads with 1 to 128 bytes.
const Bytes* CertificateLabelFor(const TokenObjectList& objects, std::span<const uint8_t> id) {
  for (const auto& object : objects) {
    if (!object || object->ObjectClass() != CKO_CERTIFICATE ||
        !object->HasAttributeValue(CKA_ID, id.data(), id.size())) {
      continue;
    }
    const Bytes* label = object->FindAttribute(CKA_LABEL);
    if (label && !label->empty() && label->size() <= 128) return label;
  }
  return nullptr;
}

}  // namespace

TokenObjectList CardBrevanta::ListPrivateObjects(CK_SESSION_HANDLE, CK_SLOT_ID slot_id,
                                                 SlotRecord& record,
                                                 TokenObjectList public_objects) {
  // A list of this call's own: listings of two slots may run at once.
  TokenObjectList objects;
  // Every application needs the PIN presented again after its SELECT.
  if (record.pin_length == 0 || record.device_type != GetType()) return objects;
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return objects;

  ApduBuffer apdu;
  for (uint8_t type_byte : kKeyApplicationScanOrder) {
    const KeyApplicationAid aid = MakeKeyApplicationAid(type_byte);
    const auto tag = SlotDataTagBytes(aid);
    const std::string label = KeyLabel(type_byte);
    const size_t n = FieldLength(KeyTypeOf(type_byte));

    std::memcpy(record.selected_application, aid.data(), aid.size());
    if (command::SelectKeyApplication(apdu, aid) != CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
      continue;
    }
    CK_RV rv = BuildVerifyApdu(apdu, record);
    if (rv == CKR_OK) rv = TransmitApdu(record, apdu, 0);
    if (rv != CKR_OK) continue;
    if (apdu.status_word != command::kSwOk) {
      // The card no longer takes the cached value: forget it rather than
      // spend more of the card's tries on it.
      record.ClearPinCache();
      break;
    }
    if (command::ReadPublicKey(apdu) != CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK || apdu.length / 2 < n) {
      continue;
    }

    // X and Y are the last n bytes of each half of the response.
    const size_t half = apdu.length / 2;
    std::vector<uint8_t> card_point(apdu.data + half - n, apdu.data + half);
    card_point.insert(card_point.end(), apdu.data + 2 * half - n, apdu.data + 2 * half);
    std::vector<uint8_t> compressed;
    std::array<uint8_t, kKeyIdLength> id;
    if (CardPointToCompressed(card_point, compressed) != CKR_OK ||
        ComputeKeyId(compressed, id) != CKR_OK) {
      continue;
    }
    const std::vector<uint8_t> ec_point = EcPointValue(compressed);

    KeyDescription key;
    key.slot_id = slot_id;
    key.type_byte = type_byte;
    key.label = {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
    if (const Bytes* certificate_label = CertificateLabelFor(public_objects, id)) {
      key.label = *certificate_label;
    }
    key.application = tag;
    key.ec_point = ec_point;
    key.id = id;
    if (auto private_key = BuildCardKey(key, true)) objects.push_back(std::move(private_key));
    if (!FindById(public_objects, CKO_PUBLIC_KEY, id)) {
      if (auto public_key = BuildCardKey(key, false)) objects.push_back(std::move(public_key));
    }
  }
  // The applications were selected only to be read: each key operation
  // selects its own again.
  record.selected_application_length = 0;
  return objects;
}

}  // namespace lumvarin
