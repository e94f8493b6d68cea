// Bit scans on 32-bit words. They sit in the inner loops of the arithmetic,
// so they are single instructions plus the zero test.
#pragma once

#include <bit>
#include <cstdint>

namespace lumvarin {

// Index (0..31) of the lowest set bit, -1 for 0.
[[nodiscard]] constexpr int LowestSetBit(uint32_t w) noexcept {
  return w == 0 ? -1 : std::countr_zero(w);
}

// Index (0..31) of the highest set bit, -1 for 0.
[[nodiscard]] constexpr int HighestSetBit(uint32_t w) noexcept {
  return w == 0 ? -1 : 31 - std::countl_zero(w);
}

}  // namespace lumvarin
