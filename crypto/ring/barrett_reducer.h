// Barrett reduction of the integer rings (Handbook of Applied Cryptography,
// algorithm 14.42), in base b = 2^64 over the limbs of the registers.
//
// For a modulus m of kl limbs (b^(kl-1) <= m < b^kl) the reducer keeps
// mu = floor(b^(2kl) / m), of at most kl + 1 limbs. A value x < b^(2kl) is
// reduced by the quotient estimate q3 = floor(floor(x / b^(kl-1)) mu / b^(kl+1)),
// which is at most two below the true quotient, so r = x - q3 m (mod
// b^(kl+1)) needs at most two subtractions of m. A double-width value with
// limbs at or above limb 2kl (only possible when m is much shorter than the
// ring) is reduced by long division instead, so Reduce is exact for every
// double-width x, not only for products of residues.
//
// The word count k of the modulus is its true count of 32-bit words (the
// index of its highest non-zero word plus one): one short for a bit length
// of 32j + 1 would break the quotient estimate.
//
// Three flavours with the same fields and the same results: serial, the two
// products on a team of two threads (TBarrettReducer2x), or as parallel
// loops over their columns on the default team (TBarrettReducerMx). The
// threaded flavours stay serial for operands below BarrettProductTeam() (limbs.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/division.h"
#include "crypto/mp/number.h"
#include "crypto/ring/iring.h"
#include "crypto/ring/limbs.h"

namespace lumvarin {

namespace ring_detail {

// mu = floor(b^(2 kl) / m) for m of exactly kl limbs (top limb non-zero),
// into kl + 1 limbs; m = b^(kl-1) exactly, whose mu b^(kl+1) is one limb too
// long, gets the largest kl + 1 limb value instead (the estimate then stays
// below the true quotient by at most three). Schoolbook division on 64-bit
// limbs (Knuth's algorithm D): m shifted so its top bit is set, one quotient
// limb per step estimated from the two top limbs of the remainder and
// corrected by m's second limb, at most one add-back. O(kl^2) limb products;
// the bit-serial long division took as long as a thousand reductions.
using u128 = unsigned __int128;

template <size_t MaxL>
inline void RadixQuotient(AliasLimb* mu, const AliasLimb* m, size_t kl) noexcept {
  const unsigned sh = static_cast<unsigned>(__builtin_clzll(m[kl - 1]));
  Limb v[MaxL];
  for (size_t i = kl; i-- > 0;) v[i] = (m[i] << sh) | (sh != 0 && i > 0 ? m[i - 1] >> (64 - sh) : 0);
  // u = b^(2 kl) 2^sh on 2 kl + 2 limbs.
  Limb u[2 * MaxL + 2] = {};
  u[2 * kl] = Limb{1} << sh;
  Limb q[MaxL + 2];
  const Limb vTop = v[kl - 1];
  const Limb vNext = kl > 1 ? v[kl - 2] : 0;
  for (size_t j = kl + 2; j-- > 0;) {
    const u128 num = (static_cast<u128>(u[j + kl]) << 64) | u[j + kl - 1];
    u128 qhat = num / vTop;
    u128 rhat = num % vTop;
    const u128 b = static_cast<u128>(1) << 64;
    const Limb uNext = kl > 1 ? u[j + kl - 2] : 0;
    while (qhat >= b || qhat * vNext > ((rhat << 64) | uNext)) {
      --qhat;
      rhat += vTop;
      if (rhat >= b) break;
    }
    // u[j .. j + kl] -= qhat v; add v back if that went below zero.
    const Limb qd = static_cast<Limb>(qhat);
    Limb carry = 0;
    unsigned char borrow = 0;
    for (size_t i = 0; i < kl; ++i) {
      const u128 p = static_cast<u128>(qd) * v[i] + carry;
      carry = static_cast<Limb>(p >> 64);
      unsigned long long d;
      borrow = _subborrow_u64(borrow, u[j + i], static_cast<Limb>(p), &d);
      u[j + i] = d;
    }
    unsigned long long top;
    borrow = _subborrow_u64(borrow, u[j + kl], carry, &top);
    u[j + kl] = top;
    q[j] = qd;
    if (borrow != 0) {
      q[j] = qd - 1;
      unsigned char c = 0;
      for (size_t i = 0; i < kl; ++i) {
        unsigned long long t;
        c = _addcarry_u64(c, u[j + i], v[i], &t);
        u[j + i] = t;
      }
      u[j + kl] += c;
    }
  }
  if (q[kl + 1] != 0) {
    for (size_t i = 0; i <= kl; ++i) mu[i] = ~Limb{0};
  } else {
    for (size_t i = 0; i <= kl; ++i) mu[i] = q[i];
  }
  // The modulus may be a secret prime (prime tests build rings on candidates).
  Wipe(v, sizeof v);
  Wipe(u, sizeof u);
  Wipe(q, sizeof q);
}

}  // namespace ring_detail

// The curve side specialises the same template for its number types.
template <unsigned N, class Num>
class TBarrettReducer;

template <unsigned N, class Num>
  requires RingNumber<Num>
class TBarrettReducer<N, Num> : public IReducer<N, Num>, public TMemAligner<16> {
 public:
  using Reg = TBigReg<N>;
  static constexpr size_t W = N / 32;  // value words; W + 1 with the guard word
  static constexpr size_t L = N / 64;  // value limbs

  // m: the N/32 + 1 words of the modulus are copied. A modulus below 2 or
  // with a non-zero guard word (2^N or more) leaves the reducer unusable:
  // k = 0 and every reduction yields 0. Factories refuse such moduli first.
  explicit TBarrettReducer(const Reg& m) noexcept {
    std::memcpy(modulus.words, m.words, 4 * (W + 1));
    topBit = TopBitIndex(modulus.Single());
    if (topBit < 1 || modulus[W] != 0) return;
    k = static_cast<uint32_t>(topBit) / 32 + 1;
    kMinus1 = k - 1;
    kPlus1 = k + 1;
    limbs = static_cast<uint32_t>(topBit) / 64 + 1;
    ring_detail::RadixQuotient<L>(ring_detail::LimbsOf(mu), ring_detail::LimbsOf(modulus), limbs);
  }
  TBarrettReducer(const TBarrettReducer&) = delete;
  TBarrettReducer& operator=(const TBarrettReducer&) = delete;
  ~TBarrettReducer() override = default;

  void Reduce(const Reg& x, Reg& out) const noexcept override { ReduceOn<ring_detail::Team::kSerial>(x, out); }

  // True when the modulus is at least 2 and below 2^N.
  [[nodiscard]] bool Usable() const noexcept { return limbs != 0; }

 protected:
  template <ring_detail::Team T>
  void ReduceOn(const Reg& x, Reg& out) const noexcept {
    using ring_detail::Limb;
    const size_t kl = limbs;
    if (kl == 0) {
      std::memset(out.words, 0, 4 * (W + 1));
      return;
    }
    const ring_detail::AliasLimb* xl = ring_detail::LimbsOf(x);
    for (size_t i = 2 * kl; i < 2 * L; ++i) {
      if (xl[i] != 0) return ReduceByDivision(x, out);
    }
    const ring_detail::AliasLimb* ml = ring_detail::LimbsOf(modulus);
    const ring_detail::AliasLimb* mul = ring_detail::LimbsOf(mu);
    Limb q1[L + 1], m[L + 1], mus[L + 1];
    Limb r[L + 1];
    std::memcpy(q1, xl + kl - 1, 8 * (kl + 1));
    std::memcpy(r, xl, 8 * (kl + 1));
    std::memcpy(m, ml, 8 * kl);
    m[kl] = 0;
    std::memcpy(mus, mul, 8 * (kl + 1));
    Limb q2[2 * L + 2];
    ring_detail::RectProduct<2 * L + 2, T>(q2, q1, kl + 1, mus, kl + 1, 2 * kl + 2);
    const Limb* q3 = q2 + kl + 1;  // kl + 1 limbs
    Limb r2[L + 1];
    ring_detail::RectProduct<2 * L + 2, T>(r2, q3, kl + 1, m, kl, kl + 1);
    ring_detail::SubLimbs(r, r2, kl + 1);  // mod b^(kl+1): the borrow is the b^(kl+1) correction
    while (ring_detail::CompareLimbs(r, m, kl + 1) >= 0) ring_detail::SubLimbs(r, m, kl + 1);
    ring_detail::StoreSingle(out, r, kl);
  }

  void ReduceByDivision(const Reg& x, Reg& out) const noexcept {
    Reg wide;
    std::memcpy(wide.words, x.words, 4 * 2 * W);
    Reg rem;
    LongDivideRemainder(wide, modulus, rem);
    std::memcpy(out.words, rem.words, 4 * (W + 1));
    WipeObject(wide);
  }

  Reg mu;       // floor(b^(2kl) / m), kl + 1 limbs
  Reg modulus;  // N/32 + 1 words
  uint32_t k = 0;        // 32-bit words of the modulus
  uint32_t kMinus1 = 0;
  uint32_t kPlus1 = 0;
  int32_t topBit = -1;   // bit length of the modulus - 1
  uint32_t limbs = 0;    // 64-bit limbs of the modulus; 0 when unusable
};

// The same reduction with its products on a team of threads: two threads of
// their own (TBarrettReducer2x) or parallel loops (TBarrettReducerMx).
template <unsigned N, class Num, ring_detail::Team kTeam>
  requires RingNumber<Num>
class TBarrettReducerOn : public TBarrettReducer<N, Num> {
 public:
  using typename TBarrettReducer<N, Num>::Reg;
  using TBarrettReducer<N, Num>::TBarrettReducer;
  void Reduce(const Reg& x, Reg& out) const noexcept override { this->template ReduceOn<kTeam>(x, out); }
};

template <unsigned N, class Num>
using TBarrettReducer2x = TBarrettReducerOn<N, Num, ring_detail::Team::kTwo>;
template <unsigned N, class Num>
using TBarrettReducerMx = TBarrettReducerOn<N, Num, ring_detail::Team::kLoop>;

}  // namespace lumvarin
