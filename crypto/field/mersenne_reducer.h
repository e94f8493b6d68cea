// Fast reduction modulo the five FIPS 186-3 prime-curve primes (FIPS 186-3
// appendix D.2): the 32-bit words of the double-width value are rearranged
// into single-width vectors that are added to or subtracted from the low
// half, each step corrected back into [0, p). No multiplication, division or
// precomputed constant. This is the reducer base of the coordinate fields of
// P-192, P-224, P-256, P-384 and P-521. P-256 takes its limb kernels
// (fp_p256.h), which also fuse the product with the reduction; so does
// P-521, with its sums and differences (fp_p521.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "crypto/core/mem_aligner.h"
#include "crypto/field/fp_p256.h"
#include "crypto/field/fp_p521.h"
#include "crypto/field/ifield.h"
#include "crypto/field/limb_inverse.h"
#include "crypto/mp/number.h"
#include "crypto/mp/word_kernels.h"

namespace lumvarin {
namespace mersenne {

// One step: a vector of W word indices into the input (-1: a zero word),
// added (+1) or subtracted (-1).
template <size_t W>
struct Step {
  int sign;
  std::array<int8_t, W> words;
};

template <unsigned N>
struct Prime;

template <>
struct Prime<192> {
  static constexpr size_t W = 6;
  // 2^192 = 2^64 + 1 (mod p), word by word.
  static constexpr std::array<int8_t, W> kFold = {1, 0, 1, 0, 0, 0};
  static constexpr std::array<Step<W>, 3> kSteps = {{
      {+1, {6, 7, 6, 7, -1, -1}},
      {+1, {-1, -1, 8, 9, 8, 9}},
      {+1, {10, 11, 10, 11, 10, 11}},
  }};
};

template <>
struct Prime<224> {
  static constexpr size_t W = 7;
  // 2^224 = 2^96 - 1 (mod p), word by word.
  static constexpr std::array<int8_t, W> kFold = {-1, 0, 0, 1, 0, 0, 0};
  static constexpr std::array<Step<W>, 4> kSteps = {{
      {+1, {-1, -1, -1, 7, 8, 9, 10}},
      {+1, {-1, -1, -1, 11, 12, 13, -1}},
      {-1, {7, 8, 9, 10, 11, 12, 13}},
      {-1, {11, 12, 13, -1, -1, -1, -1}},
  }};
};

template <>
struct Prime<384> {
  static constexpr size_t W = 12;
  // 2^384 = 2^128 + 2^96 - 2^32 + 1 (mod p), word by word.
  static constexpr std::array<int8_t, W> kFold = {1, -1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::array<Step<W>, 10> kSteps = {{
      {+1, {-1, -1, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1}},
      {+1, {-1, -1, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1}},
      {+1, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {+1, {21, 22, 23, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {+1, {-1, 23, -1, 20, 12, 13, 14, 15, 16, 17, 18, 19}},
      {+1, {-1, -1, -1, -1, 20, 21, 22, 23, -1, -1, -1, -1}},
      {+1, {20, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1, -1}},
      {-1, {23, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
      {-1, {-1, 20, 21, 22, 23, -1, -1, -1, -1, -1, -1, -1}},
      {-1, {-1, -1, -1, 23, 23, -1, -1, -1, -1, -1, -1, -1}},
  }};
};

// The signed sum of s1 and every vector, formed word by word in 64-bit
// accumulators with one signed carry pass (the same value the step-by-step
// add-and-correct sequence reaches), then brought into [0, p) without a
// branch on the value: the carry c out of the top word is small, and
// c 2^(32W) = c (2^(32W) mod p), a vector of words 0 and +-1 (kFold), is
// folded back twice (the first fold leaves a carry of at most one, the
// second none: 2^(32W) mod p is far below 2^(32W)); what is left lies below
// 2^(32W) < 2p and takes one masked subtraction of p.
template <unsigned N>
inline void ReduceSum(const uint32_t* x, uint32_t* r, ConstWordSpan<Prime<N>::W + 1> p) noexcept {
  constexpr size_t W = Prime<N>::W;
  int64_t acc[W];
#pragma GCC unroll 16
  for (size_t i = 0; i < W; ++i) {
    int64_t a = x[i];
#pragma GCC unroll 16
    for (size_t s = 0; s < Prime<N>::kSteps.size(); ++s) {
      const int j = Prime<N>::kSteps[s].words[i];
      if (j >= 0) a += Prime<N>::kSteps[s].sign * static_cast<int64_t>(x[j]);
    }
    acc[i] = a;
  }
  // Every word of x is read above, so r may be x from here on.
  uint32_t v[W];
  int64_t carry = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < W; ++i) {
    const int64_t t = acc[i] + carry;
    v[i] = static_cast<uint32_t>(t);
    carry = t >> 32;  // arithmetic shift: floor division
  }
#pragma GCC unroll 2
  for (int fold = 0; fold < 2; ++fold) {
    const int64_t c = carry;
    carry = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < W; ++i) {
      const int64_t t = int64_t{v[i]} + c * Prime<N>::kFold[i] + carry;
      v[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }
  uint32_t d[W];
  uint64_t borrow = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < W; ++i) {
    const uint64_t t = uint64_t{v[i]} - p[i] - borrow;
    d[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1u;
  }
  const uint32_t keep = 0u - static_cast<uint32_t>(borrow);  // all ones when v < p
#pragma GCC unroll 16
  for (size_t i = 0; i < W; ++i) r[i] = (v[i] & keep) | (d[i] & ~keep);
  r[W] = 0;
}

// p = 2^521 - 1: x = h 2^521 + l gives x = h + l (mod p). On 64-bit limbs
// (521 = 8·64 + 9), three folds cover every value of the full double width
// (words 0 ... 33, not only p^2): below 2^568, then 2^521 + 2^47, then at
// most 2^521; one masked subtraction of p ends it, no branch on the value.
inline void Reduce521(const uint32_t* x, uint32_t* r, ConstWordSpan<18> p) noexcept {
  static_cast<void>(p);
  uint64_t l[17];
  std::memcpy(l, x, sizeof l);  // words 0 ... 33
  uint64_t s[9];
  unsigned char c = 0;
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) {
    const uint64_t high = (l[8 + i] >> 9) | (i + 9 < 17 ? l[9 + i] << 55 : 0);
    const uint64_t low = i < 8 ? l[i] : l[8] & 0x1FF;
    unsigned long long t;
    c = _addcarry_u64(c, low, high, &t);
    s[i] = t;
  }
#pragma GCC unroll 2
  for (int fold = 0; fold < 2; ++fold) {
    const uint64_t top = s[8] >> 9;
    s[8] &= 0x1FF;
    c = 0;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
      unsigned long long t;
      c = _addcarry_u64(c, s[i], i == 0 ? top : 0, &t);
      s[i] = t;
    }
  }
  // s <= 2^521: s - p is s + 1 - 2^521, at least 0 exactly when bit 521 of
  // s + 1 is set.
  uint64_t d[9];
  c = 1;
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) {
    unsigned long long t;
    c = _addcarry_u64(c, s[i], 0, &t);
    d[i] = t;
  }
  const uint64_t take = 0 - ((d[8] >> 9) & 1);  // all ones when s >= p
  d[8] &= 0x1FF;
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) s[i] = (d[i] & take) | (s[i] & ~take);
  std::memcpy(r, s, 4 * 17);
  r[17] = 0;
}

}  // namespace mersenne

template <unsigned N, int Variant>
class TMersenneReducer;

template <unsigned N>
  requires(IsListed(kFips1863PrimeSizes, N))
class TMersenneReducer<N, 0> : public IReducer<N, TBigNum<N>>, public TMemAligner<4> {
 public:
  using Num = TBigNum<N>;
  static constexpr size_t W = Num::kDataWords;

  // m: the prime of the curve (words 0 ... W read); the reduction itself is
  // fixed by N.
  explicit TMersenneReducer(const uint32_t* m) noexcept {
    for (size_t i = 0; i <= W; ++i) modulus[i] = m[i];
    topBit = TopBitIndex(modulus.Single());
    if constexpr (N == 256 || N == 521) mulx_ = p256::HasMulxAdx();
    inverseMinv = limb_inverse::NegInverse64(uint64_t{modulus[0]} | uint64_t{modulus[1]} << 32);
  }
  explicit TMersenneReducer(const Num& m) noexcept : TMersenneReducer(m.words) {}
  ~TMersenneReducer() override = default;

  void Reduce(const Num& x, Num& r) const noexcept override { ReduceWords(x.words, r.words); }

  // r = x mod p for every x of words 0 ... 2W - 1 (x: 2W + 1 words, r: W + 1
  // words, r may be x).
  void ReduceWords(const uint32_t* x, uint32_t* r) const noexcept {
    if constexpr (N == 521) {
      mersenne::Reduce521(x, r, modulus.Single());
    } else if constexpr (N == 256) {
      p256::ReduceWords(x, r);
    } else {
      mersenne::ReduceSum<N>(x, r, modulus.Single());
    }
  }

  // The fused product and square of the field (c may be an operand; words
  // 0 ... W - 1 of the operands read, 0 ... W of c written).
  void MulReduceWords(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept
    requires(N == 256 || N == 521)
  {
    if constexpr (N == 256) {
      p256::MulMod(mulx_, a, b, c);
    } else {
      p521::MulMod(mulx_, a, b, c);
    }
  }
  void SqrReduceWords(const uint32_t* a, uint32_t* c) const noexcept
    requires(N == 256 || N == 521)
  {
    if constexpr (N == 256) {
      p256::SqrMod(mulx_, a, c);
    } else {
      p521::SqrMod(mulx_, a, c);
    }
  }
  // c = a + b mod p and c = a - b mod p for a, b < p (c may be an operand).
  void AddModWords(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept
    requires(N == 521)
  {
    p521::AddMod(a, b, c);
  }
  void SubModWords(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept
    requires(N == 521)
  {
    p521::SubMod(a, b, c);
  }
  // c = a^-1 mod p (0 for 0 and p) by the limb extended Euclid: public
  // values only, its steps follow a.
  [[nodiscard]] bool InverseWords(const uint32_t* a, uint32_t* c) const noexcept {
    InverseModOddWords<W>(a, modulus.words, inverseMinv, c);
    return true;
  }
  // True when the products run on MULX/ADX (probed once at construction).
  [[nodiscard]] bool UsesMulx() const noexcept { return mulx_; }

 protected:
  Num modulus;
  int32_t topBit = -1;
  bool mulx_ = false;

  uint64_t inverseMinv = 0;
};

}  // namespace lumvarin
