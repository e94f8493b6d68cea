/*
 * Serves the PIN side of a Brevanta token: describing it, logging in, forgetting the PIN and
 * changing it. Login and SetPin share one path inside a single card transaction: read the flags
 * byte, stop if it says locked, turn each PIN into its 8-byte card value, select a key
 * application, send the command, then let UpdatePinState translate the status word and rewrite the
 * flags. The order matters because the flags file and the key application are selected in turn,
 * each selection replacing the one before. On success the card value stays in the slot record,
 * from which BuildVerifyApdu can build a later VERIFY.
 */
#include "card/token_pin.h"

#include <algorithm>
#include <cstring>

#include "card/apdu.h"
#include "card/card_brevanta.h"
#include "card/commands.h"
#include "card/key_application.h"
#include "card/pcsc.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/hash/hash_factory.h"

namespace lumvarin {

namespace {

constexpr uint16_t kSwAuthenticationBlocked = 0x6983;

// An 8-byte card value that wipes itself.
struct CardPin {
  uint8_t bytes[kCardPinLength] = {};
  CardPin() = default;
  // Copying is deleted so that a value stays in one object, whose destructor wipes it on early
  // error returns too.
  CardPin(const CardPin&) = delete;
  CardPin& operator=(const CardPin&) = delete;
  ~CardPin() { Wipe(bytes, sizeof bytes); }
  std::span<uint8_t, kCardPinLength> span() { return std::span<uint8_t, kCardPinLength>(bytes); }
};

// Both bounds are inclusive: 6 and 256 bytes pass, 5 and 257 do not. Login and SetPin test this
// before they open a transaction.
bool PinLengthAllowed(std::span<const uint8_t> pin) {
  return pin.size() >= kMinPinLength && pin.size() <= kMaxPinLength;
}

// The card value of an allowed PIN.
CK_RV CardValue(std::span<const uint8_t> pin, CardPin& out) {
  // PinToCardValue hashes whatever length it is given, so the 8-byte case has to be caught here.
  if (pin.size() == kCardPinLength) {
    std::memcpy(out.bytes, pin.data(), kCardPinLength);
    return CKR_OK;
  }
  return PinToCardValue(pin, out.span());
}

// Selects the first key application of the scan order that the card takes;
// the user PIN is verified within one. CKR_DEVICE_MEMORY when none answers.
// The selection is not recorded as lasting (the flags file is selected right
// after), so a key operation selects its own application again.
CK_RV SelectAnyKeyApplication(SlotRecord& record) {
  ApduBuffer apdu;
  // The length stays 0 through the whole scan, even though the bytes of each tried AID are copied
  // into the record below.
  record.selected_application_length = 0;
  for (uint8_t type_byte : kKeyApplicationScanOrder) {
    const KeyApplicationAid aid = MakeKeyApplicationAid(type_byte);
    std::memcpy(record.selected_application, aid.data(), aid.size());
    CK_RV rv = command::SelectKeyApplication(apdu, aid);
    if (rv == CKR_OK) rv = TransmitApdu(record, apdu, 0);
    // A failed transmission ends the scan at once, whereas an answer with another status word just
    // moves on to the next AID.
    if (rv != CKR_OK) return rv;
    if (apdu.status_word == command::kSwOk) return CKR_OK;
  }
  return CKR_DEVICE_MEMORY;
}

// Stores the 8-byte card value rather than the PIN as entered. A non-zero pin_length is what later
// tells ForgetPin that the card may hold a verified PIN.
void CachePin(SlotRecord& record, const CardPin& value) {
  record.ClearPinCache();
  std::memcpy(record.pin, value.bytes, kCardPinLength);
  record.pin_length = kCardPinLength;
}

// Drops the card's security state: a reset disconnect, then a new shared
// connection for the record. Without one the record has no card handle and
// its commands fail until the next slot refresh connects again.
void ResetCard(SlotRecord& record) {
  PcscContext& pcsc = ProcessPcsc();
  (void)pcsc.api->Disconnect(record.card_handle, SCARD_RESET_CARD);
  // Both fields are cleared before the early return and the reconnect, so a record left
  // unconnected keeps neither the closed handle nor a selection that the reset has undone.
  record.card_handle = 0;
  record.selected_application_length = 0;
  if (!pcsc.established || record.reader_name == nullptr) return;
  (void)ConnectRecord(record, record.reader_name);
}

template <size_t N>
void BlankPadded(CK_UTF8CHAR (&field)[N], const char* text) {
  // PKCS#11 text fields are filled with blanks and carry no terminator, so the copy leaves out the
  // null and cuts text longer than the field. The 14 characters of "Brevanta 2/3/4" leave two
  // blanks in the 16-byte model field.
  const size_t n = std::min(std::strlen(text), N);
  std::memset(field, ' ', N);
  std::memcpy(field, text, n);
}

}  // namespace

CK_RV PinToCardValue(std::span<const uint8_t> pin, std::span<uint8_t, kCardPinLength> out) {
  if (pin.empty() || pin.data() == nullptr) return CKR_ARGUMENTS_BAD;
  IHash* hash = nullptr;
  if (CreateHash(kHashIdSha1, &hash) != kOk || hash == nullptr) return CKR_FUNCTION_FAILED;
  // Remains a failure unless the whole chain below succeeds; either way control reaches the
  // Release call.
  CK_RV rv = CKR_FUNCTION_FAILED;
  // The steps run left to right and stop at the first failure. The digest size is tested before 8
  // bytes are requested; SHA-1 gives 20.
  if (hash->Init(nullptr, 0) == kOk && hash->Update(pin.data(), pin.size()) == kOk &&
      hash->GetDigestSize() >= static_cast<int>(kCardPinLength) && hash->Final() == kOk &&
      hash->GetDigest(out.data(), kCardPinLength) == kOk) {
    rv = CKR_OK;
  }
  (void)hash->Release();
  return rv;
}

CK_RV BuildVerifyApdu(ApduBuffer& apdu, const SlotRecord& record) {
  CardPin value;
  // Filling with FF before the copy produces the padding: a pin_length of 6 would leave bytes 6
  // and 7 as FF, while the 8 bytes stored by CachePin leave no padding.
  std::memset(value.bytes, 0xFF, sizeof value.bytes);
  std::memcpy(value.bytes, record.pin, std::min<size_t>(record.pin_length, kCardPinLength));
  return command::Verify(apdu, value.span());
}

uint8_t ReadTokenFlags(SlotRecord& record) {
  ApduBuffer apdu;
  if (command::SelectTokenFlagsFile(apdu) != CKR_OK ||
      TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
    return 0;
  }
  // READ BINARY acts on the file selected just before, so nothing may be sent to the card in
  // between. A successful answer without a data byte also counts as unreadable.
  if (command::ReadTokenFlags(apdu) != CKR_OK ||
      TransmitApdu(record, apdu, command::kSwOk) != CKR_OK || apdu.length < 1) {
    return 0;
  }
  return apdu.data[0];
}

CK_RV UpdatePinState(SlotRecord& record, uint16_t status_word, uint8_t flags_read,
                     uint8_t extra_clear) {
  uint8_t flags = flags_read;
  CK_RV result;
  if (status_word == kSwAuthenticationBlocked) {
    // Bits already set are kept, so flags read as 0x01 become 0x05.
    flags |= kUserPinLocked;
    result = CKR_PIN_LOCKED;
  } else if (status_word == command::kSwOk) {
    // After a PIN change with flags 0x0B and extra_clear 0x08, the mask removes 0x01, 0x02 and
    // 0x08 and leaves 0.
    flags &= static_cast<uint8_t>(~(kUserPinCountLow | kUserPinFinalTry | extra_clear));
    result = CKR_OK;
  } else {
    flags |= kUserPinCountLow;
    result = CKR_PIN_INCORRECT;
  }
  // Skips the card write when nothing changed, such as a success with flags already 0. A blocked
  // answer is written in any case.
  if (flags == flags_read && status_word != kSwAuthenticationBlocked) return result;

  ApduBuffer apdu;
  // The flags file must be selected again because the callers have since selected a key
  // application. If this fails the PIN result stands, but a failed write below replaces it with
  // CKR_DEVICE_ERROR, and the callers then cache nothing.
  if (command::SelectTokenFlagsFile(apdu) != CKR_OK ||
      TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
    return result;
  }
  if (command::UpdateTokenFlags(apdu, flags) != CKR_OK ||
      TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
    return CKR_DEVICE_ERROR;
  }
  return result;
}

CK_RV CardBrevanta::GetTokenInfo(CK_SLOT_ID, SlotRecord& record, CK_TOKEN_INFO* info) {
  uint8_t flags = 0;
  {
    // The transaction lasts just for this inner block; the fields below are filled without talking
    // to the card.
    CardTransaction transaction(record);
    // Flags that cannot be read count as 0, but a card that is gone has no
    // token to describe.
    const CK_RV held = transaction.status();
    if (held == CKR_TOKEN_NOT_PRESENT || held == CKR_DEVICE_REMOVED) return CKR_TOKEN_NOT_PRESENT;
    if (held == CKR_OK) flags = ReadTokenFlags(record);
  }
  const std::span<const uint8_t> serial(record.serial,
                                        std::min<size_t>(record.serial_length, sizeof record.serial));
  HexEncodePadded(serial, {reinterpret_cast<char*>(info->label), sizeof info->label});
  BlankPadded(info->manufacturerID, "QLN");
  BlankPadded(info->model, "Brevanta 2/3/4");
  HexEncodePadded(serial, {reinterpret_cast<char*>(info->serialNumber), sizeof info->serialNumber});
  // C_GenerateRandom serves random data from the host's generator.
  info->flags = CKF_RNG | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  // Bit 2 (0x04, locked) becomes 0x10000 << 2 = 0x40000, which is CKF_USER_PIN_LOCKED.
  for (int bit = 0; bit < 8; ++bit) {
    if (flags & (1u << bit)) info->flags |= CK_FLAGS{0x10000} << bit;
  }
  info->ulMaxSessionCount = 4;
  info->ulSessionCount = 0;
  info->ulMaxRwSessionCount = 4;
  info->ulRwSessionCount = 0;
  info->ulMaxPinLen = kMaxPinLength;
  info->ulMinPinLen = kMinPinLength;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {19, 12};
  info->firmwareVersion = {3, 0};
  return CKR_OK;
}

CK_RV CardBrevanta::Login(CK_USER_TYPE, std::span<const uint8_t> pin, SlotRecord& record) {
  if (!PinLengthAllowed(pin)) return CKR_PIN_LEN_RANGE;
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return transaction.status();
  // Read before the key application is selected, since reading selects the flags file and VERIFY
  // has to run within the application.
  const uint8_t flags = ReadTokenFlags(record);
  if (flags & kUserPinLocked) return CKR_PIN_LOCKED;
  CardPin value;
  if (CK_RV rv = CardValue(pin, value); rv != CKR_OK) return rv;
  if (CK_RV rv = SelectAnyKeyApplication(record); rv != CKR_OK) return rv;

  ApduBuffer apdu;
  CK_RV rv = command::Verify(apdu, value.span());
  // The expected status word is given as 0 so that UpdatePinState can judge the card's answer; rv
  // reports just whether the exchange worked.
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, 0);
  if (rv != CKR_OK) return rv;
  const CK_RV result = UpdatePinState(record, static_cast<uint16_t>(apdu.status_word), flags, 0);
  if (result == CKR_OK) CachePin(record, value);
  return result;
}

CK_RV CardBrevanta::ForgetPin(CK_ULONG, CK_ULONG, SlotRecord& record) {
  // Has to be sampled before the cache is cleared. Clearing the host's copy does not undo a
  // verification on the card, hence the reset.
  const bool may_be_verified = record.pin_length != 0;
  record.ClearPinCache();
  if (may_be_verified && record.card_handle != 0) ResetCard(record);
  return CKR_OK;
}

CK_RV CardBrevanta::SetPin(std::span<const uint8_t> old_pin, std::span<const uint8_t> new_pin,
                           SlotRecord& record) {
  if (!PinLengthAllowed(old_pin) || !PinLengthAllowed(new_pin)) return CKR_PIN_LEN_RANGE;
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return transaction.status();
  const uint8_t flags = ReadTokenFlags(record);
  if (flags & kUserPinLocked) return CKR_PIN_LOCKED;
  CardPin old_value, new_value;
  // Both values are computed before the application is selected, so a hashing failure returns
  // without a change command having been sent.
  if (CK_RV rv = CardValue(old_pin, old_value); rv != CKR_OK) return rv;
  if (CK_RV rv = CardValue(new_pin, new_value); rv != CKR_OK) return rv;
  if (CK_RV rv = SelectAnyKeyApplication(record); rv != CKR_OK) return rv;

  ApduBuffer apdu;
  CK_RV rv = command::ChangeReferenceData(apdu, old_value.span(), new_value.span());
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, 0);
  if (rv != CKR_OK) return rv;
  const auto status_word = static_cast<uint16_t>(apdu.status_word);
  // A successful change also clears the to-be-changed bit, which a plain login leaves as it was.
  const CK_RV result = UpdatePinState(record, status_word, flags,
                                      status_word == command::kSwOk ? kUserPinToBeChanged : 0);
  // The new value is cached because it is the one that later VERIFY commands must present.
  if (result == CKR_OK) CachePin(record, new_value);
  return result;
}

}  // namespace lumvarin
