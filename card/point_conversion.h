// The card's public points as the host handles them: the card's point
// (X ‖ Y, big-endian coordinates) against the signature library's compressed
// point (little-endian), the CKA_EC_POINT value of a point, and the check of
// a peer's point for key agreement. Every point is validated by the library
// before it is converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace lumvarin {

// Field length n of a curve's coordinates: 33 (257-bit curve), 54 (431-bit).
inline constexpr size_t kCoordinateLength257 = 33;
inline constexpr size_t kCoordinateLength431 = 54;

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

}  // namespace lumvarin
