// The private listing at login: a private-key object for every key
// application that holds a key, and its public-key object unless the public
// listing already has one.
//
// The compressed public point and the key identifier derived from it need
// the DSTU 4145 point compression of the signature library; until the card
// layer has it, these key objects carry neither CKA_EC_POINT nor CKA_ID, and
// keys are told apart by their key application instead.
#include <algorithm>
#include <cstring>

#include "card/apdu.h"
#include "card/card_brevanta.h"
#include "card/commands.h"
#include "card/key_application.h"
#include "card/object_builders.h"
#include "card/token_pin.h"

namespace lumvarin {

namespace {

CardKeyInfo KeyInfo(CK_SLOT_ID slot_id, uint8_t type_byte, size_t field_length, ByteView label,
                    ByteView application, bool is_private) {
  const uint8_t key_type = KeyTypeOf(type_byte);
  const auto mechanisms = AllowedMechanisms(key_type);
  CardKeyInfo info;
  info.slot_id = slot_id;
  // A public key's value is its CKA_EC_POINT octet string: 04, length, point.
  info.key_length = is_private ? field_length : field_length + 2;
  info.label = label;
  info.application = application;
  info.ec_params = EcParams(key_type);
  info.token = true;
  info.is_private = is_private;
  info.derive = is_private && key_type == kKeyTypeAgreement431;
  info.local = true;
  info.sensitive = is_private;
  info.sign = is_private;
  info.verify = !is_private;
  info.allowed_mechanisms = {reinterpret_cast<const uint8_t*>(mechanisms.data()),
                             mechanisms.size_bytes()};
  return info;
}

bool HasPublicKeyOf(const TokenObjectList& objects, ByteView application) {
  return std::any_of(objects.begin(), objects.end(), [&](const auto& object) {
    return object && object->ObjectClass() == CKO_PUBLIC_KEY &&
           std::equal(object->key_application.begin(), object->key_application.end(),
                      application.begin(), application.end());
  });
}

}  // namespace

TokenObjectList CardBrevanta::ListPrivateObjects(CK_SESSION_HANDLE, CK_SLOT_ID slot_id,
                                                 SlotRecord& record,
                                                 TokenObjectList public_objects) {
  objects_.clear();
  // Every application needs the PIN presented again after its SELECT.
  if (record.pin_length == 0 || record.device_type != GetType()) return objects_;
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return objects_;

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

    const ByteView label_bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
    if (auto key = BuildKeyObject(KeyInfo(slot_id, type_byte, n, label_bytes, tag, true))) {
      objects_.push_back(std::move(key));
    }
    if (!HasPublicKeyOf(public_objects, tag)) {
      if (auto key = BuildKeyObject(KeyInfo(slot_id, type_byte, n, label_bytes, tag, false))) {
        objects_.push_back(std::move(key));
      }
    }
  }
  // The applications were selected only to be read: each key operation
  // selects its own again.
  record.selected_application_length = 0;
  return objects_;
}

}  // namespace lumvarin
