// The command APDUs of the Brevanta card protocol. Each builder writes one
// complete command into an ApduBuffer; multi-byte values are big-endian.
#pragma once

#include <cstdint>
#include <span>

#include "card/apdu.h"

namespace lumvarin::command {

// Status word of a completed command.
inline constexpr uint16_t kSwOk = 0x9000;

inline constexpr size_t kStoreChunkMax = 255;  // bytes per store READ/UPDATE BINARY
inline constexpr uint16_t kStoreOffsetMax = 0x7FFF;  // P1 bit 8 set means SFI addressing

// Recognition: the card manager and the serial number.
[[nodiscard]] CK_RV SelectCardManager(ApduBuffer& apdu);
[[nodiscard]] CK_RV GetSerialNumber(ApduBuffer& apdu);

// A key application by its identifier.
[[nodiscard]] CK_RV SelectKeyApplication(ApduBuffer& apdu, std::span<const uint8_t> aid);

// Files by path from the master file: 3F00/DF01/EF01 and 3F00/DF01/EF0A.
[[nodiscard]] CK_RV SelectTokenFlagsFile(ApduBuffer& apdu);
[[nodiscard]] CK_RV SelectObjectStoreFile(ApduBuffer& apdu);

// The token flags byte at offset 0x62 of EF01.
[[nodiscard]] CK_RV ReadTokenFlags(ApduBuffer& apdu);
[[nodiscard]] CK_RV UpdateTokenFlags(ApduBuffer& apdu, uint8_t flags);

// The object store: 1 to 255 bytes at an offset of at most 0x7FFF.
[[nodiscard]] CK_RV ReadStore(ApduBuffer& apdu, uint16_t offset, size_t count);
[[nodiscard]] CK_RV UpdateStore(ApduBuffer& apdu, uint16_t offset,
                                std::span<const uint8_t> bytes);

// The 4-byte word at offset 0 of the current file (P1 80: short file id 0).
[[nodiscard]] CK_RV ReadStoreRemainderWord(ApduBuffer& apdu);
[[nodiscard]] CK_RV UpdateStoreRemainderWord(ApduBuffer& apdu, std::span<const uint8_t, 4> word);

// PIN commands with 8-byte card PIN values.
[[nodiscard]] CK_RV Verify(ApduBuffer& apdu, std::span<const uint8_t, 8> pin);
[[nodiscard]] CK_RV ChangeReferenceData(ApduBuffer& apdu, std::span<const uint8_t, 8> old_pin,
                                        std::span<const uint8_t, 8> new_pin);

// Key pair of the selected application; the answer is X ‖ Y.
[[nodiscard]] CK_RV ReadPublicKey(ApduBuffer& apdu);
[[nodiscard]] CK_RV GenerateKeyPair(ApduBuffer& apdu);

// PERFORM SECURITY OPERATION with the selected application's key; hash
// and point in the card's byte order (big-endian).
[[nodiscard]] CK_RV ComputeDigitalSignature(ApduBuffer& apdu, std::span<const uint8_t, 32> hash);
// The peer's X ‖ Y: 66 bytes (257-bit curve) or 108 bytes (431-bit curve).
[[nodiscard]] CK_RV KeyAgreement(ApduBuffer& apdu, std::span<const uint8_t> peer_point);

}  // namespace lumvarin::command
