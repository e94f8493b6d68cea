// Barrett reduction (Handbook of Applied Cryptography, algorithm 14.42) of
// double-width values modulo one fixed modulus, on 32-bit words, with the
// reciprocal mu = floor(2^(64k) / modulus) computed once by long division.
// This is the reducer base of the Barrett prime fields over TBigNum<N>.
//
// W = ceil(N/32); an element has W + 1 words, a double-width value 2W + 1.
// k = ceil(bitlen/32) of the modulus: for every built-in modulus k = W,
// except the 256-bit order in the 257-bit field (k = 8, W = 9). Any modulus
// of at least two bits works, whatever its length.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/wipe.h"
#include "crypto/field/ifield.h"
#include "crypto/field/limb_inverse.h"
#include "crypto/field/limb_sums.h"
#include "crypto/mp/division.h"
#include "crypto/mp/number.h"
#include "crypto/mp/product.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"

namespace lumvarin {

namespace barrett_detail {

using mp_detail::Limb;
// A limb read in place from a word array (the double-width product), which
// its producer wrote limb by limb: scalar 64-bit loads that the store buffer
// forwards, where copying the array out would take wider loads it cannot.
// The arrays are numbers' words or 16-byte aligned product buffers, so a
// limb is 8-byte aligned. may_alias holds only where a pointer has this very
// type: a template parameter deduced from it drops the attribute, so the
// helpers below take it spelled out.
typedef uint64_t __attribute__((may_alias)) WordLimb;
static_assert(alignof(TNumberStorage<64>) >= alignof(WordLimb));

// (top:hi:lo) += v.
[[gnu::always_inline]] inline void AddLimb(Limb& lo, Limb& hi, Limb& top, Limb v) noexcept {
  asm("addq %[v], %[lo]\n\t"
      "adcq $0, %[hi]\n\t"
      "adcq $0, %[top]"
      : [lo] "+r"(lo), [hi] "+r"(hi), [top] "+r"(top)
      : [v] "rm"(v)
      : "cc");
}

// (top:hi:lo) += a[i] b[C - i] for i = I ... End - 1. Forced inline
// (like every helper here): the straight-line reduction is only fast as one
// body, and the compiler's size limits would otherwise split it into calls.
template <size_t I, size_t End, size_t C>
[[gnu::always_inline]] inline void MulAddRange(const WordLimb* a, const Limb* b, Limb& lo, Limb& hi, Limb& top) noexcept {
  if constexpr (I < End) {
    mp_detail::MulAdd(lo, hi, top, a[I], b[C - I]);
    MulAddRange<I + 1, End, C>(a, b, lo, hi, top);
  }
}

// The columns C ... 2L of q1 mu with mu = b^L + mu' (q1 of L + 1 limbs, mu'
// of L): the products q1[i] mu'[C - i] and q1[C - L] for the b^L limb.
// Limbs L + 1 ... 2L + 1 of the sum go to q3.
template <size_t L, size_t C>
[[gnu::always_inline]] inline void QuotientColumns(const WordLimb* q1, const Limb* mu, Limb* q3, Limb& lo, Limb& hi,
                                                   Limb& top) noexcept {
  constexpr size_t first = C < L ? 0 : C - (L - 1);
  constexpr size_t last = C < L ? C : L;
  MulAddRange<first, last + 1, C>(q1, mu, lo, hi, top);
  if constexpr (C >= L) AddLimb(lo, hi, top, q1[C - L]);
  if constexpr (C >= L + 1) q3[C - (L + 1)] = lo;
  lo = hi;
  hi = top;
  top = 0;
  if constexpr (C < 2 * L) {
    QuotientColumns<L, C + 1>(q1, mu, q3, lo, hi, top);
  } else {
    q3[L] = lo;
  }
}

// The columns C ... L - 1 of a b (a of L + 1 limbs, b of L) into u, then
// column L modulo b: u = a b modulo b^(L+1).
template <size_t L, size_t C>
[[gnu::always_inline]] inline void LowColumns(const Limb* a, const Limb* b, Limb* u, Limb& lo, Limb& hi,
                                              Limb& top) noexcept {
  if constexpr (C < L) {
    MulAddRange<0, C + 1, C>(a, b, lo, hi, top);
    u[C] = lo;
    lo = hi;
    hi = top;
    top = 0;
    LowColumns<L, C + 1>(a, b, u, lo, hi, top);
  } else {
    Limb sum = lo;
#pragma GCC unroll 16
    for (size_t i = 1; i <= L; ++i) sum += a[i] * b[L - i];
    u[L] = sum;
  }
}

// v := v - s when v >= s (K limbs each), by a masked select: the same
// instructions run either way.
template <size_t K>
[[gnu::always_inline]] inline void SubtractIfNotBelow(Limb* v, const Limb* s) noexcept {
  Limb d[K];
  const Limb keep = 0 - static_cast<Limb>(limb_sums::Sub<K>(d, v, s));  // all ones when v < s
#pragma GCC unroll 16
  for (size_t i = 0; i < K; ++i) v[i] = (v[i] & keep) | (d[i] & ~keep);
}

// c = a - b mod m for a, b < m < 2^384 on six limbs (words 0 ... 11 of a,
// b and m read, words 0 ... 12 of c written, the guard word zero; c may be
// a or b): the difference is stored, m added to it in registers, and the
// stored difference loaded back by CMOV when the subtraction did not borrow.
// No branch on a value, eleven registers (the unoptimised build keeps a
// frame pointer and still has enough). The sum is limb_sums::AddMod<6>.
inline void SubMod6(const uint32_t* a, const uint32_t* b, const uint32_t* m, uint32_t* c) noexcept {
  limb_sums::Limb LUMVARIN_LIMBS_NAMES(6) borrow;
  asm volatile(LUMVARIN_LIMBS_LOAD(6, "movq", "movq", "a")
               LUMVARIN_LIMBS_LOAD(6, "subq", "sbbq", "b")
               "sbbq %[borrow], %[borrow]\n\t"
               LUMVARIN_LIMBS_STORE(6, "c")
               LUMVARIN_LIMBS_LOAD(6, "addq", "adcq", "m")
               "testq %[borrow], %[borrow]\n\t"  // ZF: a >= b, the stored difference stands
               LUMVARIN_LIMBS_LOAD(6, "cmovzq", "cmovzq", "c")
               LUMVARIN_LIMBS_STORE(6, "c")
               "movl $0, 48(%[c])"
               : LUMVARIN_LIMBS_OUT(6)[borrow] "=&r"(borrow)
               : [a] "r"(a), [b] "r"(b), [m] "r"(m), [c] "r"(c)
               : "cc", "memory");
}

}  // namespace barrett_detail

template <unsigned N, class Num>
class TBarrettReducer;

template <unsigned N>
class TBarrettReducer<N, TBigNum<N>> : public IReducer<N, TBigNum<N>>, public TMemAligner<16> {
 public:
  using Num = TBigNum<N>;
  static constexpr size_t W = Num::kDataWords;
  static constexpr size_t kElementWords = W + 1;
  static constexpr size_t kDoubleWords = 2 * W + 1;
  // Significant words of the two Barrett products' operands.
  static constexpr size_t kOperandWords = W + 2;

  // modulus: words 0 ... W are read. Nothing about it is validated.
  explicit TBarrettReducer(const uint32_t* m) noexcept {
    for (size_t i = 0; i <= W; ++i) modulus[i] = m[i];
    topBit = TopBitIndex(modulus.Single());
    // k: the modulus's word count. (topBit + 31) / 32 would be one short for
    // a bit length of 32j + 1, where Barrett's quotient estimate fails.
    k = topBit < 0 ? 0 : static_cast<uint32_t>(topBit) / 32 + 1;
    kMinus1 = k - 1;
    kPlus1 = k + 1;
    Num dividend;
    if (topBit >= 0) dividend[2 * k] = 1;  // 2^(64k)
    LongDivideMu(dividend.Double(), modulus.Single(), mu.Double());
    inverseMinv = limb_inverse::NegInverse64(uint64_t{modulus[0]} | uint64_t{modulus[1]} << 32);
    if constexpr (kLimbPath) {
      limbPath = k == W;
      std::memcpy(m64, modulus.words, 8 * L);
      std::memcpy(mu64, mu.words, 8 * (L + 1));
      // mu = b^L + mu' exactly when the modulus has its top bit set.
      topLimbPath = limbPath && mu64[L] == 1;
      uint64_t carry = 0;
      for (size_t i = 0; i < L; ++i) {
        twiceM64[i] = (m64[i] << 1) | carry;
        carry = m64[i] >> 63;
      }
      twiceM64[L] = carry;
    }
  }
  explicit TBarrettReducer(const Num& m) noexcept : TBarrettReducer(m.words) {}
  ~TBarrettReducer() override = default;

  void Reduce(const Num& x, Num& r) const noexcept override { ReduceWords(x.words, r.words); }

  // c := a^-1 mod the modulus (words 0 ... W, a below the modulus; 0 for a
  // without an inverse, a = 0 among them) by the limb extended Euclid of
  // limb_inverse.h, for public values: its steps follow a. False, with c
  // untouched, for an even modulus, which that method cannot take.
  [[nodiscard]] bool InverseWords(const uint32_t* a, uint32_t* c) const noexcept {
    if ((modulus[0] & 1) == 0) return false;
    InverseModOddWords<W>(a, modulus.words, inverseMinv, c);
    return true;
  }

  // c = a + b and c = a - b modulo the modulus for a, b below it: at 384
  // bits (six limbs) the field takes these straight assembly sums; c may be
  // a or b.
  void AddModWords(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept
    requires(W == 12)
  {
    limb_sums::AddMod<6>(a, b, modulus.words, c);
  }
  void SubModWords(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept
    requires(W == 12)
  {
    barrett_detail::SubMod6(a, b, modulus.words, c);
  }

  // r = x mod modulus for every x of words 0 ... 2W - 1 (x: 2W + 1 words,
  // 8-byte aligned, word 2W never read; r: W + 1 words written, may be x). Signature schemes
  // reduce whole hash values here, so the range is the full double width, not
  // only products of reduced elements.
  void ReduceWords(const uint32_t* x, uint32_t* r) const noexcept {
    if constexpr (kLimbPath) {
      if (topLimbPath) return ReduceTopLimbs(x, r);
      if (limbPath) return ReduceLimbs(x, r);
    }
    // Barrett's estimate holds for x < b^(2k). Wider values exist only where
    // the modulus is shorter than the instance (the 256-bit order in the
    // 257-bit field); they take the long division.
    for (size_t i = 2 * static_cast<size_t>(k); i < 2 * W; ++i) {
      if (x[i] != 0) return ReduceByDivision(x, r);
    }
    // q3 = floor(floor(x / b^(k-1)) * mu / b^(k+1)); q1 has 2W - k + 1 words,
    // at most W + 2 for every modulus of N - 32 bits or more (all built-in
    // ones), which take the product kernels; shorter moduli take the word loop.
    const size_t q1_words = 2 * W - kMinus1;
    uint32_t u[2 * kOperandWords + 1];
    if (q1_words <= kOperandWords) {
      uint32_t q1[kOperandWords + 1] = {};
      for (size_t i = 0; i < q1_words; ++i) q1[i] = x[kMinus1 + i];
      uint32_t t[2 * kOperandWords + 1];
      MulProductScan(WordsAt<2 * kOperandWords + 1>(t), WordsAt<kOperandWords + 1>(std::as_const(q1)),
                     WordsAt<kOperandWords + 1>(mu.words));
      uint32_t q3[kOperandWords + 1] = {};
      // q3 < b^(2k) / modulus may need k + 1 words when the modulus is not far
      // above b^(k-1)·2^31 ... b^k; all of them are kept.
      for (size_t i = 0; i <= k; ++i) q3[i] = t[kPlus1 + i];
      MulProductScan(WordsAt<2 * kOperandWords + 1>(u), WordsAt<kOperandWords + 1>(std::as_const(q3)),
                     WordsAt<kOperandWords + 1>(modulus.words));
    } else {
      uint32_t t[3 * W + 2] = {};
      for (size_t i = 0; i < q1_words; ++i) {
        const uint64_t qi = x[kMinus1 + i];
        uint64_t carry = 0;
        for (size_t j = 0; j <= W; ++j) {
          const uint64_t s = qi * mu[j] + t[i + j] + carry;
          t[i + j] = static_cast<uint32_t>(s);
          carry = s >> 32;
        }
        t[i + W + 1] = static_cast<uint32_t>(carry);
      }
      const uint32_t* q3 = t + kPlus1;  // W words taken
      for (auto& w : u) w = 0;
      for (size_t i = 0; i < W && i <= k; ++i) {
        const uint64_t qi = q3[i];
        uint64_t carry = 0;
        for (size_t j = 0; i + j <= k && j < W; ++j) {
          const uint64_t s = qi * modulus[j] + u[i + j] + carry;
          u[i + j] = static_cast<uint32_t>(s);
          carry = s >> 32;
        }
        if (i + W <= k) u[i + W] = static_cast<uint32_t>(carry);
      }
    }
    // r = (x - U) mod b^(k+1): the borrow out of word k is the method's
    // b^(k+1) correction. Words above k are zero.
    uint64_t borrow = 0;
    uint32_t low[W + 1] = {};
    for (size_t i = 0; i <= k; ++i) {
      const uint64_t d = static_cast<uint64_t>(x[i]) - u[i] - borrow;
      low[i] = static_cast<uint32_t>(d);
      borrow = (d >> 32) & 1;
    }
    const WordSpan<W + 1> out(r, W + 1);
    for (size_t i = 0; i <= W; ++i) out[i] = low[i];
    // r < 3·modulus here: at most two subtractions.
    while (CompareWords(AsConst<W + 1>(out), modulus.Single()) >= 0) SubWordsInPlace<W + 1>(out, modulus.Single());
  }

 private:
  // The same method on 64-bit limbs (b = 2^64, k = L = W/2), where the
  // modulus fills its W words exactly and W is even: then mu for b = 2^64
  // is the mu above, and every step is a short straight run of 64-bit
  // products. q3 = floor(floor(x / b^(L-1)) mu / b^(L+1)); r = x - q3 m
  // modulo b^(L+1) lies below 3 m and takes two masked subtractions.
  static constexpr size_t L = W / 2;
  static constexpr bool kLimbPath = W % 2 == 0 && W >= 4;

  void ReduceLimbs(const uint32_t* x, uint32_t* r) const noexcept {
    using u128 = unsigned __int128;
    using mp_detail::Limb;
    const auto* xl = reinterpret_cast<const barrett_detail::WordLimb*>(x);
    const barrett_detail::WordLimb* q1 = xl + (L - 1);  // L + 1 limbs
    // Columns of q1 mu, product scanning; only limbs L + 1 ... 2L + 1 kept.
    Limb q3[L + 1];
    Limb c0 = 0, c1 = 0;
#pragma GCC unroll 20
    for (size_t c = 0; c <= 2 * L + 1; ++c) {
      Limb lo = c0, hi = c1, top = 0;
      for (size_t i = (c > L ? c - L : 0); i <= (c < L ? c : L); ++i) mp_detail::MulAdd(lo, hi, top, q1[i], mu64[c - i]);
      if (c >= L + 1) q3[c - (L + 1)] = lo;
      c0 = hi;
      c1 = top;
    }
    // q3 m modulo b^(L+1): columns 0 ... L.
    Limb u[L + 1];
    c0 = 0;
    c1 = 0;
#pragma GCC unroll 20
    for (size_t c = 0; c <= L; ++c) {
      Limb lo = c0, hi = c1, top = 0;
#pragma GCC unroll 20
      for (size_t i = (c >= L ? c - L + 1 : 0); i <= c; ++i) mp_detail::MulAdd(lo, hi, top, q3[i], m64[c - i]);
      u[c] = lo;
      c0 = hi;
      c1 = top;
    }
    uint64_t v[L + 1];
    uint64_t borrow = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i <= L; ++i) {
      const u128 d = static_cast<u128>(xl[i]) - u[i] - borrow;
      v[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1u;
    }
#pragma GCC unroll 2
    for (int pass = 0; pass < 2; ++pass) {
      uint64_t w[L + 1];
      borrow = 0;
#pragma GCC unroll 16
      for (size_t i = 0; i <= L; ++i) {
        const u128 d = static_cast<u128>(v[i]) - (i < L ? m64[i] : 0) - borrow;
        w[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1u;
      }
      const uint64_t keep = 0 - borrow;  // all ones when v < m
#pragma GCC unroll 16
      for (size_t i = 0; i <= L; ++i) v[i] = (v[i] & keep) | (w[i] & ~keep);
    }
    std::memcpy(r, v, 8 * L);
    r[W] = 0;
  }

  // The limb method for a modulus whose top bit is set (every built-in
  // Barrett modulus of an even word count), with two savings:
  //  - mu = b^L + mu' with mu' below b^L, so q1 mu = q1 mu' + q1 b^L: the
  //    top limb of mu costs additions, not products;
  //  - the columns 0 ... L - 2 of q1 mu' are skipped (HAC 14.44): together
  //    they are below (L - 1) b^L (1 + 1/b + ...) < b^(L+1), so leaving them
  //    out lowers q3 by at most one and r = x - q3 m stays below 4 m. Two
  //    masked subtractions, of 2m and of m, bring it below m.
  // Of q3 m only the limbs 0 ... L are needed, column L only modulo b.
  // Straight-line code for the fixed L: no branch, no table address, no
  // early exit depends on x.
  void ReduceTopLimbs(const uint32_t* x, uint32_t* r) const noexcept {
    using mp_detail::Limb;
    const auto* xl = reinterpret_cast<const barrett_detail::WordLimb*>(x);
    const barrett_detail::WordLimb* q1 = xl + (L - 1);  // L + 1 limbs
    Limb q3[L + 1];
    Limb lo = 0, hi = 0, top = 0;
    barrett_detail::QuotientColumns<L, L - 1>(q1, mu64, q3, lo, hi, top);
    // u = q3 m modulo b^(L+1).
    Limb u[L + 1];
    lo = hi = top = 0;
    barrett_detail::LowColumns<L, 0>(q3, m64, u, lo, hi, top);
    Limb v[L + 1];
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i <= L; ++i) {
      unsigned long long t;
      borrow = _subborrow_u64(borrow, xl[i], u[i], &t);
      v[i] = t;
    }
    barrett_detail::SubtractIfNotBelow<L + 1>(v, twiceM64);
    barrett_detail::SubtractIfNotBelow<L + 1>(v, m64);
    std::memcpy(r, v, 8 * L);
    r[W] = 0;
  }

  void ReduceByDivision(const uint32_t* x, uint32_t* r) const noexcept {
    Num wide;
    for (size_t i = 0; i < 2 * W; ++i) wide[i] = x[i];
    Num rem;
    LongDivideRemainder(std::as_const(wide).Double(), modulus.Single(), rem.Single());
    for (size_t i = 0; i <= W; ++i) r[i] = rem[i];
    Wipe(wide.words, sizeof wide.words);
  }

 protected:
  Num mu;        // floor(2^(64k) / modulus), words W + 1 ... 2W zero
  Num modulus;   // words 0 ... W
  uint32_t k = 0;
  uint32_t kMinus1 = 0;
  uint32_t kPlus1 = 0;
  int32_t topBit = -1;
  // -modulus^-1 mod 2^64, for the inversion.
  uint64_t inverseMinv = 0;
  // The limb path's copies of the modulus and of mu (L and L + 1 limbs).
  bool limbPath = false;
  // The top-bit limb path and 2 m for its last correction (L + 1 limbs).
  bool topLimbPath = false;
  uint64_t m64[W / 2 + 1] = {};
  uint64_t mu64[W / 2 + 1] = {};
  uint64_t twiceM64[W / 2 + 1] = {};
};

}  // namespace lumvarin
