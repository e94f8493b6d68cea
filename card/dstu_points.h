// The card's public points and signatures as the host handles them: the
// conversion between the card's point (X ‖ Y, big-endian coordinates) and
// the signature library's compressed point (little-endian), the key
// identifier of a point, the GOST 34.311-95 hash these use, and the host
// verification of a card signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace lumvarin {

// Field length n of a curve's coordinates: 33 (257-bit curve), 54 (431-bit).
inline constexpr size_t kCoordinateLength257 = 33;
inline constexpr size_t kCoordinateLength431 = 54;
inline constexpr size_t kKeyIdLength = 32;

// The curve size the signature library is asked for, 0 for another length.
int CurveBitsForFieldLength(size_t n);

// card_point (2n bytes, X ‖ Y big-endian) -> compressed point (n bytes).
// CKR_ARGUMENTS_BAD for an empty point, CKR_FUNCTION_FAILED when the
// library cannot convert it.
[[nodiscard]] CK_RV CardPointToCompressed(std::span<const uint8_t> card_point,
                                          std::vector<uint8_t>& compressed);
// compressed point (n bytes) -> card point (2n bytes, X ‖ Y big-endian).
[[nodiscard]] CK_RV CompressedToCardPoint(std::span<const uint8_t> compressed,
                                          std::vector<uint8_t>& card_point);

// A peer's public point for key agreement (its CKA_EC_POINT value 04 ‖ n ‖
// compressed point) that is a point of the curve with field length n, of
// the group's order and not the point with x = 0.
bool IsPeerPointOfGroup(std::span<const uint8_t> ec_point, size_t n);

// The CKA_EC_POINT value of a compressed point: the DER OCTET STRING
// 04 ‖ n ‖ point (a long-form length from 128 bytes on).
std::vector<uint8_t> EcPointValue(std::span<const uint8_t> compressed);

// CKA_ID of a key: the GOST 34.311-95 hash (DSTU 4145 S-box) of its
// CKA_EC_POINT value. CKR_ARGUMENTS_BAD for an empty point.
[[nodiscard]] CK_RV ComputeKeyId(std::span<const uint8_t> compressed,
                                 std::array<uint8_t, kKeyIdLength>& id);

// GOST 34.311-95 with the DSTU 4145 S-box over the concatenated parts.
[[nodiscard]] CK_RV Gost34311Digest(std::initializer_list<std::span<const uint8_t>> parts,
                                    std::array<uint8_t, 32>& digest);

// Checks a DSTU 4145 signature (the library's order, as SignFinal returns
// it) over a 32-byte hash against a key's CKA_EC_POINT value. CKR_OK when
// it verifies; CKR_SIGNATURE_INVALID when it does not or cannot be read;
// CKR_FUNCTION_FAILED when the library cannot build the verifier at all.
[[nodiscard]] CK_RV VerifyCardSignature(std::span<const uint8_t> ec_point,
                                        std::span<const uint8_t, 32> hash,
                                        std::span<const uint8_t> signature);

}  // namespace lumvarin
