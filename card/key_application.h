// The key applications of a Brevanta card: their identifiers, the per-type
// constants that listing, signing and key generation share, and the
// selection of a key's application before a card operation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "card/device.h"
#include "card/slot.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

// A0 ‖ "Brevanta" ‖ type byte (instance · 16 + key type).
inline constexpr size_t kKeyApplicationAidLength = 10;
using KeyApplicationAid = std::array<uint8_t, kKeyApplicationAidLength>;

KeyApplicationAid MakeKeyApplicationAid(uint8_t type_byte);

enum KeyType : uint8_t {
  kKeyTypeSignature257 = 2,  // DSTU 4145 signature key, 257-bit binary curve
  kKeyTypeAgreement431 = 4,  // key-agreement key, 431-bit binary curve
};

inline constexpr uint8_t KeyTypeOf(uint8_t type_byte) { return type_byte & 0x0F; }
inline constexpr uint8_t InstanceOf(uint8_t type_byte) { return type_byte >> 4; }

// The order in which every scan tries the key applications.
inline constexpr std::array<uint8_t, 10> kKeyApplicationScanOrder = {
    0x02, 0x12, 0x22, 0x32, 0x42, 0x04, 0x14, 0x24, 0x34, 0x44};

// Length of a point coordinate and of a signature half; 0 for unknown types.
size_t FieldLength(uint8_t key_type);
size_t SignatureHalfLength(uint8_t key_type);
// DER CKA_EC_PARAMS of the key type's curve; empty for unknown types.
std::span<const uint8_t> EcParams(uint8_t key_type);
// CKA_ALLOWED_MECHANISMS of the key type; empty for unknown types.
std::span<const CK_MECHANISM_TYPE> AllowedMechanisms(uint8_t key_type);
// "Signature 257-3", "KeyAgreement 431-0", …; empty for unknown types.
std::string KeyLabel(uint8_t type_byte);

// The bytes of the SlotDataTag naming aid, as objects keep them.
std::array<uint8_t, sizeof(SlotDataTag)> SlotDataTagBytes(std::span<const uint8_t> aid);
// Reads a SlotDataTag from an application reference; false when malformed.
[[nodiscard]] bool ParseSlotDataTag(ApplicationReference reference, SlotDataTag& tag);

enum class SelectionUse { kOperation, kKeyRegeneration };

// Makes the key application of reference the selected one before a card
// operation of that key: SELECT it, whatever the record names, then present
// the cached PIN again (the card forgets it on selection). Only key
// regeneration records the selection. The caller holds a CardTransaction
// around this and the operation.
[[nodiscard]] CK_RV SelectKeyApplication(SlotRecord& record, ApplicationReference reference,
                                         SelectionUse use);

}  // namespace lumvarin
