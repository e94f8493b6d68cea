// Byte strings into the fixed-width numbers of a curve, and the significant
// length of a little-endian string on the way out.
//
// Every number that enters the elliptic-curve side from outside (a signature
// half, a pre-signature part, a hash, a private key) is a little-endian byte
// string of at most 8*ceil(m/32) bytes: more than a reduced value needs, so a
// hash wider than the field is accepted and its user decides what its excess
// bits mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/status.h"
#include "crypto/mp/byte_import.h"
#include "crypto/mp/number.h"

namespace lumvarin {

// Longest string a curve number of size m takes.
template <unsigned m>
inline constexpr uint32_t kCurveImportBytes = 8 * CeilDiv(m, 32);

// dst := the little-endian string, zero-extended over dst's whole storage.
// kNullPointer for a null src (tested first), kOutOfRange above
// kCurveImportBytes<m>; on failure dst is untouched.
template <unsigned m>
[[nodiscard]] inline Status LoadLittleEndian(TBigNum<m>& dst, const uint8_t* src, uint32_t len) noexcept {
  return LoadLittleEndian<kCurveImportBytes<m>>(dst.Storage(), src, len);
}
template <unsigned m>
[[nodiscard]] inline Status LoadLittleEndian(TBigPoly<m>& dst, const uint8_t* src, uint32_t len) noexcept {
  return LoadLittleEndian<kCurveImportBytes<m>>(dst.Storage(), src, len);
}

// Index of the highest non-zero byte of a little-endian string; 0 when every
// byte is zero or the string is empty, so index + 1 is always at least one
// byte to write.
[[nodiscard]] inline int FindHighestNonZeroByte(const uint8_t* bytes, int len) noexcept {
  for (int i = len - 1; i >= 0; --i) {
    if (bytes[i] != 0) return i;
  }
  return 0;
}

// Clears the words of a number from word `from` to the end of its storage.
template <size_t from, unsigned Bits>
inline void ClearWordsFrom(TNumberStorage<Bits>& num) noexcept {
  static_assert(from <= TNumberStorage<Bits>::kStorageWords);
  std::memset(num.words + from, 0, 4 * (TNumberStorage<Bits>::kStorageWords - from));
}

}  // namespace lumvarin
