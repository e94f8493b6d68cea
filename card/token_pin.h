// The token's PIN state and the user PIN: the TokenFlags byte the module
// keeps on the card (3F00/DF01/EF01, offset 0x62), the card value of a PIN,
// and the mirroring of VERIFY and CHANGE REFERENCE DATA answers into the
// flags.
#pragma once

#include <cstdint>
#include <span>

#include "card/apdu.h"
#include "card/slot.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

// TokenFlags bits; bit i is reported as CK_TOKEN_INFO flag 0x10000 << i.
enum TokenFlagBit : uint8_t {
  kUserPinCountLow = 1u << 0,
  kUserPinFinalTry = 1u << 1,
  kUserPinLocked = 1u << 2,
  kUserPinToBeChanged = 1u << 3,
  kSoPinCountLow = 1u << 4,
  kSoPinFinalTry = 1u << 5,
  kSoPinLocked = 1u << 6,
  kSoPinToBeChanged = 1u << 7,
};

inline constexpr size_t kMinPinLength = 6;
inline constexpr size_t kMaxPinLength = 256;

// The 8 bytes the card compares: an 8-byte PIN as it is, any other length
// the first 8 bytes of its SHA-1 digest. CKR_ARGUMENTS_BAD for an empty PIN,
// CKR_FUNCTION_FAILED when SHA-1 cannot be had.
[[nodiscard]] CK_RV PinToCardValue(std::span<const uint8_t> pin,
                                   std::span<uint8_t, kCardPinLength> out);

// VERIFY 00 20 00 01 08 with the cached card value, padded with FF to 8
// bytes. Callers send it only while a value is cached.
[[nodiscard]] CK_RV BuildVerifyApdu(ApduBuffer& apdu, const SlotRecord& record);

// SELECT EF01 and READ BINARY of the flags byte; 0 when either fails.
uint8_t ReadTokenFlags(SlotRecord& record);

// Mirrors a VERIFY or CHANGE REFERENCE DATA status word into the flags read
// before it (extra_clear: further bits a success clears) and writes them
// back when they changed. CKR_OK, CKR_PIN_LOCKED or CKR_PIN_INCORRECT;
// CKR_DEVICE_ERROR when the new flags cannot be written.
[[nodiscard]] CK_RV UpdatePinState(SlotRecord& record, uint16_t status_word, uint8_t flags_read,
                                   uint8_t extra_clear);

}  // namespace lumvarin
