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
// threaded flavours stay serial for operands below kTeamMinLimbs (limbs.h).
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
    Reg dividend;
    dividend[4 * limbs] = 1;  // b^(2kl)
    uint32_t q[2 * W + 1], rem[2 * W + 1];
    mp_detail::Divide<2 * W + 1, W + 1>(dividend.words, modulus.words, q, rem);
    std::memcpy(mu.words, q, 4 * (2 * limbs + 2));
    // m = b^(kl-1) exactly gives mu = b^(kl+1), one limb too long: the
    // largest kl + 1 limb value serves instead (the estimate stays below
    // the true quotient by at most three).
    if (q[2 * limbs + 2] != 0) std::memset(mu.words, 0xFF, 4 * (2 * limbs + 2));
    Wipe(q, sizeof q);
    Wipe(rem, sizeof rem);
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

template <unsigned N, class Num>
  requires RingNumber<Num>
class TBarrettReducer2x : public TBarrettReducer<N, Num> {
 public:
  using typename TBarrettReducer<N, Num>::Reg;
  using TBarrettReducer<N, Num>::TBarrettReducer;
  void Reduce(const Reg& x, Reg& out) const noexcept override {
    this->template ReduceOn<ring_detail::Team::kTwo>(x, out);
  }
};

template <unsigned N, class Num>
  requires RingNumber<Num>
class TBarrettReducerMx : public TBarrettReducer<N, Num> {
 public:
  using typename TBarrettReducer<N, Num>::Reg;
  using TBarrettReducer<N, Num>::TBarrettReducer;
  void Reduce(const Reg& x, Reg& out) const noexcept override {
    this->template ReduceOn<ring_detail::Team::kLoop>(x, out);
  }
};

}  // namespace lumvarin
