// Reduction of double-width binary polynomials modulo the fixed trinomials
// and pentanomials of the DSTU 4145 (k = 0) and FIPS 186-3 (k = 1) binary
// fields. Each polynomial gets its own straight-line body: the shifts are
// compile-time constants derived from m and the exponents, with no loop over
// the terms and no read of the stored polynomial.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/core/bits.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/field/ifield.h"
#include "crypto/field/reduction_polynomial.h"
#include "crypto/mp/number.h"

namespace lumvarin {

// Word counts of GF(2^m), from the element's own block TBigPoly<m>: s words
// can hold an element's bits (s+1 with the spare word), W words are its whole
// 128-bit lanes, a value holds 2W+1 words in a block of 2W+4, n 64-bit limbs
// hold an element.
template <unsigned m>
struct TF2mSizes {
  static constexpr size_t s = TBigPoly<m>::kDataWords;
  static constexpr size_t W = TBigPoly<m>::kLaneWords;
  static constexpr size_t n = CeilDiv(m, 64);
  static constexpr size_t kValueWords = 2 * W + 1;
  static constexpr size_t kBlockWords = TBigPoly<m>::kStorageWords;
};

namespace gf2m {

// x mod f for x of degree at most 2m - 1, on 64-bit limbs. Limbs above
// floor(m/64) are folded from the top down (x^m = r(x)), then the bits of
// limb floor(m/64) at m and up. Words 0 .. W of c are written.
template <unsigned m, unsigned... E>
struct TFastReduction {
  static constexpr size_t kInLimbs = (2 * m - 1) / 64 + 1;
  static constexpr size_t q = m / 64;
  static constexpr unsigned b = m % 64;
  static constexpr size_t W = TF2mSizes<m>::W;
  static_assert(b != 0, "no field degree is a multiple of 64");
  static_assert(((m - E >= 64) && ...), "folds must land strictly below the folded limb");

  // XOR t * x^d into r.
  template <unsigned d>
  [[gnu::always_inline]] static inline void FoldAt(uint64_t* r, uint64_t t) noexcept {
    r[d / 64] ^= t << (d % 64);
    if constexpr (d % 64 != 0) r[d / 64 + 1] ^= t >> (64 - d % 64);
  }

  template <size_t i>
  [[gnu::always_inline]] static inline void FoldLimb(uint64_t* r) noexcept {
    const uint64_t t = r[i];
    (FoldAt<64 * i - m + E>(r, t), ...);
  }

  template <size_t... I>
  [[gnu::always_inline]] static inline void FoldHighLimbs(uint64_t* r, std::index_sequence<I...>) noexcept {
    (FoldLimb<kInLimbs - 1 - I>(r), ...);  // highest limb first
  }

  [[gnu::always_inline]] static inline void Run(const uint32_t* x, uint32_t* c) noexcept {
    uint64_t r[kInLimbs];
    std::memcpy(r, x, sizeof r);
    FoldHighLimbs(r, std::make_index_sequence<kInLimbs - q - 1>{});
    const uint64_t t = r[q] >> b;
    (FoldAt<E>(r, t), ...);
    r[q] &= (uint64_t{1} << b) - 1;
    // Whole-lane stores: the next operation loads this element lane by lane,
    // and a lane load is only forwarded from a store of the same lane.
#pragma GCC unroll 5
    for (size_t j = 0; j < W / 4; ++j) {
      const uint64_t lo = 2 * j <= q ? r[2 * j] : 0;
      const uint64_t hi = 2 * j + 1 <= q ? r[2 * j + 1] : 0;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 4 * j),
                       _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
    }
    c[W] = 0;
  }
};

template <unsigned m, class Exps>
struct TReductionOf;
template <unsigned m, unsigned... E>
struct TReductionOf<m, TExponents<E...>> {
  using type = TFastReduction<m, E...>;
};

}  // namespace gf2m

// Holds f and reduces double-width polynomials modulo it. Lives only as the
// second base of a binary field object.
template <unsigned m, int k>
class TPolynomialReducer : public IReducer<m, TBigPoly<m>>, public TMemAligner<16> {
 public:
  using Sizes = TF2mSizes<m>;

  // f: the words of the polynomial (a whole TBigPoly<m> block).
  explicit TPolynomialReducer(const uint32_t* f) noexcept {
    for (size_t i = 0; i <= Sizes::s; ++i) polynomial[i] = f[i];
    degree = -1;
    for (size_t i = Sizes::s; i-- > 0;) {
      if (polynomial[i] != 0) {
        degree = static_cast<int32_t>(32 * i) + HighestSetBit(polynomial[i]);
        break;
      }
    }
  }
  explicit TPolynomialReducer(const TBigPoly<m>& f) noexcept : TPolynomialReducer(f.words) {}

  ~TPolynomialReducer() override = default;

  void Reduce(const TBigPoly<m>& x, TBigPoly<m>& c) const noexcept override { ReduceWords(x.words, c.words); }

  // c = x mod f, x of degree at most 2m - 1. Writes words 0 .. W of c; c may
  // be x.
  static void ReduceWords(const uint32_t* x, uint32_t* c) noexcept {
    gf2m::TReductionOf<m, typename TF2mPolynomial<m, k>::Exponents>::type::Run(x, c);
  }

 protected:
  TBigPoly<m> polynomial;  // words s+1 .. 2W zero
  int32_t degree;
};

}  // namespace lumvarin
