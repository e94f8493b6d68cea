// Byte strings to numbers. Numbers cross the library's interfaces as
// little-endian byte strings: byte j becomes bits 8j ... 8j+7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/status.h"
#include "crypto/mp/number.h"

namespace lumvarin {

// Loads len bytes into dst and zeroes the rest of dst (its whole extent, the
// fill). Refuses a null src (kNullPointer, tested first) and a len above
// BoundBytes (kOutOfRange); on failure dst is not touched.
template <size_t BoundBytes, size_t W>
[[nodiscard]] inline Status LoadLittleEndian(WordSpan<W> dst, const uint8_t* src, uint32_t len) noexcept {
  static_assert(BoundBytes <= 4 * W, "an accepted input must fit the destination");
  if (src == nullptr) return kNullPointer;
  if (len > BoundBytes) return kOutOfRange;
  auto* bytes = reinterpret_cast<uint8_t*>(dst.data());
  if (len != 0) std::memcpy(bytes, src, len);
  std::memset(bytes + len, 0, 4 * W - len);
  return kOk;
}

// The integer register: up to 2N/8 bytes, filling the double width.
template <unsigned N>
[[nodiscard]] inline Status LoadLittleEndian(TBigReg<N>& dst, const uint8_t* src, uint32_t len) noexcept {
  return LoadLittleEndian<TBigReg<N>::kImportBoundBytes>(dst.Double(), src, len);
}

// dst[i] = src[len - 1 - i]; dst and src must not overlap.
inline void ReverseBytes(uint8_t* dst, const uint8_t* src, uint32_t len) noexcept {
  for (uint32_t i = 0; i < len; ++i) dst[i] = src[len - 1 - i];
}

}  // namespace lumvarin
