/*
 * Turns a type byte, key type in the low four bits and instance in the high four, into the
 * constants that describe that key, and brings a key's application into use on the card. Key
 * objects carry the identifier as SlotDataTag bytes; SelectKeyApplication parses them, sends
 * SELECT and then presents the cached PIN, in that order because selection drops the verified
 * state. Only key regeneration leaves the selection in the slot record.
 */
#include "card/key_application.h"

#include <algorithm>
#include <cstring>

#include "card/apdu.h"
#include "card/commands.h"
#include "crypto/core/wipe.h"
#include "pkcs11/vendor.h"

namespace lumvarin {
namespace {

constexpr uint8_t kAidPrefix = 0xA0;
constexpr char kProductWord[8] = {'B', 'r', 'e', 'v', 'a', 'n', 't', 'a'};

// SEQUENCE { OID 1.2.804.2.1.1.1.1.3.1.1.2.6 } and { … .2.9 }.
constexpr uint8_t kEcParams257[] = {0x30, 0x0F, 0x06, 0x0D, 0x2A, 0x86, 0x24, 0x02, 0x01,
                                    0x01, 0x01, 0x01, 0x03, 0x01, 0x01, 0x02, 0x06};
constexpr uint8_t kEcParams431[] = {0x30, 0x0F, 0x06, 0x0D, 0x2A, 0x86, 0x24, 0x02, 0x01,
                                    0x01, 0x01, 0x01, 0x03, 0x01, 0x01, 0x02, 0x09};

constexpr CK_MECHANISM_TYPE kSignatureMechanisms[] = {
    CKM_LUMVARIN_DSTU4145, CKM_LUMVARIN_DSTU4145_GOST34311, CKM_LUMVARIN_DSTU4145_DSTU7564};
constexpr CK_MECHANISM_TYPE kAgreementMechanisms[] = {
    CKM_LUMVARIN_DSTU4145, CKM_LUMVARIN_DSTU4145_GOST34311, CKM_LUMVARIN_DSTU4145_DSTU7564,
    CKM_LUMVARIN_DSTU4145_DERIVE};

}  // namespace

// Type byte 0x32 (instance 3, key type 2) gives A0 42 72 65 76 61 6E 74 61 32.
KeyApplicationAid MakeKeyApplicationAid(uint8_t type_byte) {
  KeyApplicationAid aid{};
  aid[0] = kAidPrefix;
  std::memcpy(aid.data() + 1, kProductWord, sizeof kProductWord);
  aid[9] = type_byte;
  return aid;
}

// Types 1 and 3 have lengths here but no parameters, mechanisms or label below, so a nonzero
// length alone does not show that a type is served.
size_t FieldLength(uint8_t key_type) {
  switch (key_type) {
    case 1: return 24;
    case kKeyTypeSignature257: return 33;
    case 3: return 46;
    case kKeyTypeAgreement431: return 54;
    default: return 0;
  }
}

// For the 257-bit curve a half is one byte shorter than a coordinate: a signature has 2 · 32 = 64
// bytes, a card point 2 · 33 = 66.
size_t SignatureHalfLength(uint8_t key_type) {
  switch (key_type) {
    case 1: return 24;
    case kKeyTypeSignature257: return 32;
    case 3: return 46;
    case kKeyTypeAgreement431: return 54;
    default: return 0;
  }
}

std::span<const uint8_t> EcParams(uint8_t key_type) {
  switch (key_type) {
    case kKeyTypeSignature257: return kEcParams257;
    case kKeyTypeAgreement431: return kEcParams431;
    default: return {};
  }
}

std::span<const CK_MECHANISM_TYPE> AllowedMechanisms(uint8_t key_type) {
  switch (key_type) {
    case kKeyTypeSignature257: return kSignatureMechanisms;
    case kKeyTypeAgreement431: return kAgreementMechanisms;
    default: return {};
  }
}

std::string KeyLabel(uint8_t type_byte) {
  const char* prefix = nullptr;
  switch (KeyTypeOf(type_byte)) {
    case kKeyTypeSignature257: prefix = "Signature 257-"; break;
    case kKeyTypeAgreement431: prefix = "KeyAgreement 431-"; break;
    default: return {};
  }
  return std::string(prefix) + static_cast<char>('0' + InstanceOf(type_byte));
}

std::array<uint8_t, sizeof(SlotDataTag)> SlotDataTagBytes(std::span<const uint8_t> aid) {
  SlotDataTag tag;
  tag.aid_length = static_cast<uint32_t>(std::min(aid.size(), sizeof tag.aid));
  std::memcpy(tag.aid, aid.data(), tag.aid_length);
  std::array<uint8_t, sizeof(SlotDataTag)> bytes;
  std::memcpy(bytes.data(), &tag, sizeof tag);
  return bytes;
}

bool ParseSlotDataTag(ApplicationReference reference, SlotDataTag& tag) {
  if (reference.size() != sizeof(SlotDataTag)) return false;
  std::memcpy(&tag, reference.data(), sizeof tag);
  // The length comes out of the reference itself, so this bound keeps later reads and copies of
  // tag.aid inside the array. A reference of the right size overwrites tag even when the answer is
  // false.
  return tag.aid_length != 0 && tag.aid_length <= sizeof tag.aid;
}

CK_RV SelectKeyApplication(SlotRecord& record, ApplicationReference reference,
                           SelectionUse use) {
  SlotDataTag tag;
  if (!ParseSlotDataTag(reference, tag)) return CKR_ARGUMENTS_BAD;
  // What the record says is selected is never trusted: another application,
  // or this module's own listing, login or key generation, may have
  // selected something else on the card since.
  // The card drops the verified state on selection. Without a cached PIN
  // the operation cannot succeed, and presenting a made-up one would only
  // spend a retry of the card's counter.
  if (record.pin_length == 0) return CKR_USER_NOT_LOGGED_IN;

  ApduBuffer apdu;
  CK_RV rv = command::SelectKeyApplication(apdu, {tag.aid, tag.aid_length});
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
  if (rv != CKR_OK) return rv;
  // Recorded once SELECT has succeeded and before the PIN is presented, so the record names this
  // application even if the PIN is then refused.
  if (use == SelectionUse::kKeyRegeneration) {
    record.selected_application_length = tag.aid_length;
    std::memcpy(record.selected_application, tag.aid, tag.aid_length);
  }

  uint8_t pin[kCardPinLength];
  // The card takes 8 bytes: a cached length of 5 sends those five bytes and then FF FF FF.
  std::fill(std::begin(pin), std::end(pin), uint8_t{0xFF});
  std::memcpy(pin, record.pin, std::min<size_t>(record.pin_length, kCardPinLength));
  rv = command::Verify(apdu, pin);
  Wipe(pin, sizeof pin);
  // The status word is judged below, not here against 9000, because a refusal must also clear the
  // PIN cache.
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, 0);
  if (rv != CKR_OK) return rv;
  if (apdu.status_word != command::kSwOk) {
    // The card no longer takes the cached value: forget it rather than
    // offer it again.
    record.ClearPinCache();
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

}  // namespace lumvarin
