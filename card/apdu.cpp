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

// Whether the card is still in record's reader. Readers need not answer the
// presence attribute, so the reader state of the service stands in for it.
// Asked in the record's own context: a probe of this reader waits for no
// other slot's calls.
bool CardPresent(const SlotRecord& record) {
  PcscContext& pcsc = ProcessPcsc();
  std::string reader;
  const SCARDCONTEXT context = record.context;
  {
    std::lock_guard<std::mutex> lock(ProcessPcscLock());
    if (!pcsc.established || context == 0 || record.reader_index == 0 ||
        record.reader_index > pcsc.readers.size()) {
      return false;
    }
    reader = pcsc.readers[record.reader_index - 1];
  }
  const char* name = reader.c_str();
  SCARDHANDLE probe = 0;
  DWORD protocol = 0;
  if (pcsc.api->Connect(context, name, SCARD_SHARE_DIRECT, 0, &probe, &protocol) ==
      SCARD_S_SUCCESS) {
    BYTE presence = 0;
    DWORD length = 1;
    LONG rv = pcsc.api->GetAttrib(probe, SCARD_ATTR_ICC_PRESENCE, &presence, &length);
    (void)pcsc.api->Disconnect(probe, SCARD_LEAVE_CARD);
    if (rv == SCARD_S_SUCCESS && length >= 1) return presence != 0;
  }
  DWORD state = 0;
  return pcsc.api->GetReaderState(context, name, &state) == SCARD_S_SUCCESS &&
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
    return TransportFailure(record, rv);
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
    if (exchange.Send(record, buffer.data, buffer.length) != SCARD_S_SUCCESS) {
      return CKR_DEVICE_ERROR;
    }
  } else if (sw1 == kSw1MoreData) {
    const uint8_t get_response[kShortCase2Length] = {0x00, 0xC0, 0x00, 0x00, sw2};
    requested = RequestedLength(get_response, sizeof get_response);
    if (exchange.Send(record, get_response, sizeof get_response) != SCARD_S_SUCCESS) {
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
  LONG rv = api.BeginTransaction(record.card_handle);
  // A reset by another application (its logout, its exit) is an ordinary
  // event: the card is still there, only its state is gone. A transaction
  // starts a whole command sequence, so this is where the connection is
  // renewed; the sequence then selects and verifies afresh.
  // A program that ends resets the card more than once in a row (its
  // logout, then its exit), so the renewal may meet the next reset.
  for (int renewal = 0; rv == SCARD_W_RESET_CARD && renewal < kResetRenewals &&
                        ReconnectAfterReset(record) == SCARD_S_SUCCESS;
       ++renewal) {
    rv = api.BeginTransaction(record.card_handle);
  }
  if (rv != SCARD_S_SUCCESS) {
    status_ = TransportFailure(record, rv);
    return;
  }
  card_ = record.card_handle;
}

CardTransaction::~CardTransaction() {
  if (card_ != 0) (void)ProcessPcsc().api->EndTransaction(card_, SCARD_LEAVE_CARD);
}

}  // namespace lumvarin
