#include "card/apdu.h"

#include <reader.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "card/pcsc.h"
#include "crypto/core/wipe.h"

namespace lumvarin {
namespace {

constexpr uint8_t kSw1MoreData = 0x61;    // 61xx: xx bytes wait for GET RESPONSE
constexpr uint8_t kSw1WrongLength = 0x6C; // 6Cxx: resend with Le = xx
constexpr size_t kShortCase2Length = 5;   // CLA INS P1 P2 Le
// Resets in a row that a transaction renews its connection for.
constexpr int kResetRenewals = 4;

// Le of a command that asks for data and carries none; 00 asks for 256.
size_t RequestedLength(const uint8_t* command, size_t length) {
  if (length != kShortCase2Length) return ApduBuffer::kCapacity;
  return command[4] == 0 ? 256 : command[4];
}

// Whether the card of record's connection is still in its reader, asked of
// that connection. Never by a second connection: pcscd makes every connect to
// a reader wait while a handle holds a transaction on it, so a probe made
// inside our own transaction would wait forever (and leave the reader locked
// for every program). A reset card is still there. When the connection cannot
// tell, the service's reader state, which waits for nothing, stands in.
bool CardPresent(const SlotRecord& record) {
  PcscContext& pcsc = ProcessPcsc();
  DWORD state = 0, protocol = 0;
  switch (pcsc.api->Status(record.card_handle, &state, &protocol)) {
    case SCARD_S_SUCCESS:
      return (state & SCARD_PRESENT) != 0;
    case SCARD_W_RESET_CARD:
      return true;
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
      return false;
    default:
      break;
  }
  std::string reader;
  {
    std::lock_guard<std::mutex> lock(ProcessPcscLock());
    if (!pcsc.established || record.context == 0 || record.reader_index == 0 ||
        record.reader_index > pcsc.readers.size()) {
      return false;
    }
    reader = pcsc.readers[record.reader_index - 1];
  }
  return pcsc.api->GetReaderState(record.context, reader.c_str(), &state) == SCARD_S_SUCCESS &&
         (state & SCARD_STATE_PRESENT) != 0;
}

struct Exchange {
  BYTE response[ApduBuffer::kCapacity] = {};
  DWORD length = 0;

  ~Exchange() { Wipe(response, sizeof response); }

  LONG Send(const SlotRecord& record, const uint8_t* command, size_t command_length) {
    // A reader that reports more than it wrote must hand on zeros, not an
    // earlier answer or whatever the stack held.
    Wipe(response, sizeof response);
    length = sizeof response;
    LONG rv = ProcessPcsc().api->Transmit(record.card_handle, record.protocol_pci, command,
                                          static_cast<DWORD>(command_length), response, &length);
    // A reader may report more than it wrote; never trust it beyond the area.
    if (rv == SCARD_S_SUCCESS && length > sizeof response) return SCARD_E_INSUFFICIENT_BUFFER;
    return rv;
  }
};

}  // namespace

ApduBuffer::~ApduBuffer() { Wipe(data, sizeof data); }

CK_RV ApduBuffer::SetCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                             std::span<const uint8_t> command_data, int le) {
  if (command_data.size() > 0xFFFF || le > 0xFF) return CKR_ARGUMENTS_BAD;
  if (command_data.size() > 0xFF) extended = true;
  const size_t lc_size = command_data.empty() ? 0 : (extended ? 3 : 1);
  const size_t total = 4 + lc_size + command_data.size() + (le >= 0 ? 1 : 0);
  if (total > kCapacity) return CKR_ARGUMENTS_BAD;
  uint8_t* p = data;
  *p++ = cla;
  *p++ = ins;
  *p++ = p1;
  *p++ = p2;
  if (!command_data.empty()) {
    if (extended) {
      *p++ = 0;
      *p++ = static_cast<uint8_t>(command_data.size() >> 8);
    }
    *p++ = static_cast<uint8_t>(command_data.size());
    std::memcpy(p, command_data.data(), command_data.size());
    p += command_data.size();
  }
  if (le >= 0) *p++ = static_cast<uint8_t>(le);
  length = static_cast<uint32_t>(total);
  status_word = 0;
  return CKR_OK;
}

CK_RV TransportFailure(const SlotRecord& record, LONG status) {
  if (status == SCARD_W_REMOVED_CARD || status == SCARD_E_NO_SMARTCARD) {
    return CKR_TOKEN_NOT_PRESENT;
  }
  return CardPresent(record) ? CKR_DEVICE_ERROR : CKR_TOKEN_NOT_PRESENT;
}

LONG RenewingAfterResets(SlotRecord& record, const std::function<LONG()>& call) {
  LONG rv = call();
  for (int renewal = 0; rv == SCARD_W_RESET_CARD && renewal < kResetRenewals &&
                        ReconnectAfterReset(record) == SCARD_S_SUCCESS;
       ++renewal) {
    rv = call();
  }
  return rv;
}

namespace {

// After a failed exchange. A card reset in the middle of a command sequence
// has lost what the sequence selected and verified, so the sequence fails
// (the card is still there); its connection is renewed at once, keeping the
// transaction it holds, so that the transaction can end and the next
// sequence starts afresh on the same card. Returns the failure to report:
// the renewal's own, or status.
LONG RenewAfterFailure(SlotRecord& record, LONG status) {
  if (status != SCARD_W_RESET_CARD) return status;
  const LONG renewed = ReconnectAfterReset(record);
  return renewed == SCARD_S_SUCCESS ? status : renewed;
}

}  // namespace

LONG ReconnectAfterReset(SlotRecord& record) {
  DWORD protocol = 0;
  const LONG rv = ProcessPcsc().api->Reconnect(record.card_handle, SCARD_SHARE_SHARED,
                                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                               SCARD_LEAVE_CARD, &protocol);
  if (rv != SCARD_S_SUCCESS) return rv;
  record.protocol_pci = PciFor(protocol);
  record.selected_application_length = 0;
  return rv;
}

CK_RV TransmitApdu(SlotRecord& record, ApduBuffer& buffer, uint16_t expected_sw) {
  // A record without a connection belongs to a card that was taken out (or
  // replaced) and noticed by a later enumeration.
  if (record.card_handle == 0) return CKR_DEVICE_REMOVED;
  // Shorter commands reach some readers as control codes and are never
  // answered.
  if (buffer.length < 4 || buffer.length > ApduBuffer::kCapacity) return CKR_ARGUMENTS_BAD;

  Exchange exchange;
  if (LONG rv = exchange.Send(record, buffer.data, buffer.length); rv != SCARD_S_SUCCESS) {
    return TransportFailure(record, RenewAfterFailure(record, rv));
  }
  // A card that goes away mid-command can leave an empty "successful" answer.
  if (exchange.length < 2) return CKR_DEVICE_ERROR;
  size_t requested = RequestedLength(buffer.data, buffer.length);

  const uint8_t sw1 = exchange.response[exchange.length - 2];
  const uint8_t sw2 = exchange.response[exchange.length - 1];
  if (sw1 == kSw1WrongLength) {
    // Only a command that asks for data without sending any has an Le to
    // correct.
    if (buffer.length != kShortCase2Length) return CKR_DEVICE_ERROR;
    buffer.data[4] = sw2;
    requested = RequestedLength(buffer.data, buffer.length);
    if (LONG rv = exchange.Send(record, buffer.data, buffer.length); rv != SCARD_S_SUCCESS) {
      (void)RenewAfterFailure(record, rv);
      return CKR_DEVICE_ERROR;
    }
  } else if (sw1 == kSw1MoreData) {
    const uint8_t get_response[kShortCase2Length] = {0x00, 0xC0, 0x00, 0x00, sw2};
    requested = RequestedLength(get_response, sizeof get_response);
    if (LONG rv = exchange.Send(record, get_response, sizeof get_response);
        rv != SCARD_S_SUCCESS) {
      (void)RenewAfterFailure(record, rv);
      return CKR_DEVICE_ERROR;
    }
  }
  // The answer to a resend or GET RESPONSE is final whatever it says.
  if (exchange.length < 2) return CKR_DEVICE_ERROR;
  const size_t data_length = exchange.length - 2;
  if (data_length > requested) return CKR_DEVICE_ERROR;
  const uint16_t status_word = static_cast<uint16_t>(exchange.response[data_length] << 8 |
                                                     exchange.response[data_length + 1]);
  if (expected_sw != 0 && status_word != expected_sw) return CKR_DEVICE_ERROR;

  std::memcpy(buffer.data, exchange.response, data_length);
  Wipe(buffer.data + data_length, ApduBuffer::kCapacity - data_length);
  buffer.length = static_cast<uint32_t>(data_length);
  buffer.status_word = status_word;
  return CKR_OK;
}

CardTransaction::CardTransaction(SlotRecord& record) {
  if (record.card_handle == 0) {
    status_ = CKR_DEVICE_REMOVED;
    return;
  }
  PcscApi& api = *ProcessPcsc().api;
  // A reset by another application (its logout, its exit) is an ordinary
  // event: the card is still there, only its state is gone. A transaction
  // starts a whole command sequence, so this is where the connection is
  // renewed; the sequence then selects and verifies afresh.
  const LONG rv =
      RenewingAfterResets(record, [&] { return api.BeginTransaction(record.card_handle); });
  if (rv != SCARD_S_SUCCESS) {
    status_ = TransportFailure(record, rv);
    return;
  }
  record_ = &record;
  card_ = record.card_handle;
}

// The reader must be free for other programs whatever happened inside.
// pcscd looks at the connection's card events before it ends a transaction
// (after a removal it answers SCARD_W_REMOVED_CARD, and the removal frees
// the reader by itself): a reset that came after the last exchange is
// answered with SCARD_W_RESET_CARD until the connection is renewed. A
// connection that still cannot end it is left, which frees the reader too;
// the record then has no connection, as after a removal, until the next
// enumeration.
CardTransaction::~CardTransaction() {
  if (record_ == nullptr) return;
  PcscApi& api = *ProcessPcsc().api;
  SlotRecord& record = *record_;
  const LONG rv =
      RenewingAfterResets(record, [&] { return api.EndTransaction(card_, SCARD_LEAVE_CARD); });
  if (rv == SCARD_W_RESET_CARD && record.card_handle == card_) {
    (void)api.Disconnect(card_, SCARD_LEAVE_CARD);
    record.card_handle = 0;
    record.selected_application_length = 0;
  }
}

}  // namespace lumvarin
