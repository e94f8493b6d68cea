// Command/response exchange with a card over the slot's PC/SC connection,
// with the ISO 7816-4 procedure bytes 61xx and 6Cxx handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "card/slot.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

// One command and, after a successful exchange, its response data.
struct ApduBuffer {
  static constexpr size_t kCapacity = 1024;

  uint8_t data[kCapacity] = {};
  uint32_t length = 0;       // command length, then response data length
  uint32_t status_word = 0;  // SW1·256 + SW2 of the final response
  bool extended = false;     // Lc in the three-byte form 00 ‖ high ‖ low

  ApduBuffer() = default;
  ApduBuffer(const ApduBuffer&) = delete;
  ApduBuffer& operator=(const ApduBuffer&) = delete;
  // Commands and responses carry PIN values and secrets.
  ~ApduBuffer();

  // Builds CLA INS P1 P2 [Lc data] [Le]; le < 0 means no Le. Data longer
  // than 255 bytes switches the buffer to the three-byte Lc form.
  [[nodiscard]] CK_RV SetCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                 std::span<const uint8_t> command_data, int le = -1);
};

// Sends the command in buffer. expected_sw 0 accepts any final status word;
// any other value must equal it. On success buffer holds the response data
// and its status word; otherwise buffer keeps the command.
[[nodiscard]] CK_RV TransmitApdu(SlotRecord& record, ApduBuffer& buffer, uint16_t expected_sw);

// Maps a failed PC/SC call (status) on record's connection:
// CKR_TOKEN_NOT_PRESENT when the connection's card is gone (the call said so,
// even if another card sits in the reader now) or the reader's presence
// cannot be read, CKR_DEVICE_ERROR while the card is still in the reader.
[[nodiscard]] CK_RV TransportFailure(const SlotRecord& record, LONG status);

// Renews record's connection after its card was reset by someone else (the
// calls on it answer SCARD_W_RESET_CARD until then). The card stays the same
// card, but what was selected and verified on it is gone, so the record no
// longer names a selected application; the cached PIN stays, for the key
// operations to present again. Returns the PC/SC status of the reconnection.
LONG ReconnectAfterReset(SlotRecord& record);

// Makes call on record's connection and, while it answers that the card was
// reset, renews the connection and makes it again. A program that ends
// resets the card more than once in a row (its logout, then its exit), so a
// renewal may meet the next reset. Returns the last call's result.
LONG RenewingAfterResets(SlotRecord& record, const std::function<LONG()>& call);

// Holds the card for a sequence of commands that must not be interleaved with
// another application's (select, verify, operation).
class CardTransaction {
 public:
  explicit CardTransaction(SlotRecord& record);
  ~CardTransaction();
  CardTransaction(const CardTransaction&) = delete;
  CardTransaction& operator=(const CardTransaction&) = delete;

  // CKR_OK when the card is held.
  [[nodiscard]] CK_RV status() const { return status_; }

 private:
  SlotRecord* record_ = nullptr;  // while the card is held
  SCARDHANDLE card_ = 0;
  CK_RV status_ = CKR_OK;
};

}  // namespace lumvarin
