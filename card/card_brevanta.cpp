#include "card/card_brevanta.h"

#include <cstring>

#include "card/apdu.h"
#include "card/commands.h"
#include "card/key_application.h"

namespace lumvarin {

CardBrevanta::CardBrevanta() : CardDevice(kDeviceTypeBrevanta) {}

CK_RV CardBrevanta::ReservedOperation8(CK_ULONG, CK_ULONG) { return CKR_OK; }
CK_RV CardBrevanta::ReservedOperation9() { return CKR_OK; }

bool CardBrevanta::Recognise(SlotRecord& record) {
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return false;

  ApduBuffer apdu;
  if (command::SelectCardManager(apdu) != CKR_OK ||
      TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
    return false;
  }
  if (command::GetSerialNumber(apdu) != CKR_OK ||
      TransmitApdu(record, apdu, command::kSwOk) != CKR_OK ||
      apdu.length < kCardSerialLength) {
    return false;
  }
  record.ClearPinCache();
  record.serial_length = kCardSerialLength;
  std::memcpy(record.serial, apdu.data, kCardSerialLength);

  for (uint8_t type_byte : kKeyApplicationScanOrder) {
    const KeyApplicationAid aid = MakeKeyApplicationAid(type_byte);
    // The scan leaves the last identifier tried in the record; the length
    // keeps saying what is really selected.
    std::memcpy(record.selected_application, aid.data(), aid.size());
    if (command::SelectKeyApplication(apdu, aid) != CKR_OK) return false;
    // A card that stops answering ends the scan; a refused SELECT only
    // moves it on.
    if (TransmitApdu(record, apdu, 0) != CKR_OK) return false;
    if (apdu.status_word == command::kSwOk) {
      record.device_type = GetType();
      return true;
    }
  }
  return RecogniseNext(record);
}

}  // namespace lumvarin
