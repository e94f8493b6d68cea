// Scalars kept secret (private keys, nonces) on their way into a scalar
// multiplication: the form whose bit length does not depend on the value,
// and the zero test the secret multiplications select with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/core/wipe.h"
#include "crypto/mp/number.h"

namespace lumvarin {

// out := k + n, or k + 2n when k + n is one bit short, for 0 <= k < n with
// the top bit of n at index nTop: out always has its top bit at nTop + 1, so
// a ladder over out runs the same nTop + 1 steps for every k, and out·P = k·P
// for a point P of order n. The choice is a masked select, not a branch.
template <unsigned m>
inline void FixedLengthScalar(const TBigNum<m>& k, const uint32_t* n, int nTop, TBigNum<m>& out) noexcept {
  constexpr size_t W = TBigNum<m>::kSingleWords;
  TBigNum<m> once, twice;
  uint64_t carry = 0;
  for (size_t i = 0; i < W; ++i) {
    const uint64_t v = uint64_t{k.words[i]} + n[i] + carry;
    once.words[i] = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  carry = 0;
  for (size_t i = 0; i < W; ++i) {
    const uint64_t v = uint64_t{once.words[i]} + n[i] + carry;
    twice.words[i] = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  const int top = nTop + 1;
  const uint32_t bit = (once.words[top / 32] >> (top % 32)) & 1u;
  const uint32_t mask = 0u - bit;
  out.Clear();
  for (size_t i = 0; i < W; ++i) out.words[i] = (once.words[i] & mask) | (twice.words[i] & ~mask);
  WipeObject(once);
  WipeObject(twice);
}

// All ones when every word of s is zero, else zero, without a branch: the
// secret multiplications' test for a coordinate Z = 0, as a select mask.
template <FixedWords S>
[[nodiscard]] constexpr uint32_t ZeroMaskOf(S s) noexcept {
  uint32_t acc = 0;
  for (size_t i = 0; i < kExtentOf<S>; ++i) acc |= s[i];
  return ((acc | (0u - acc)) >> 31) - 1u;
}

}  // namespace lumvarin
