// The rings RSA computes in: the signing ring a private key owns (the
// Montgomery ring on n keeping d recoded into signed-window digits) and the
// Montgomery arithmetic a verification sets up on n for one public power.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/mp/large_num.h"
#include "crypto/mp/number.h"
#include "crypto/ring/montgomery.h"
#include "crypto/ring/mulx_rows.h"
#include "crypto/ring/ring.h"

namespace lumvarin {

// The Barrett reducer of each arithmetic variant.
template <class Num>
struct RsaReducerOf;
template <unsigned N>
struct RsaReducerOf<TLargeNum<N>> {
  using Type = TBarrettReducer<N, TLargeNum<N>>;
};
template <unsigned N>
struct RsaReducerOf<TLargeNum2x<N>> {
  using Type = TBarrettReducer2x<N, TLargeNum2x<N>>;
};
template <unsigned N>
struct RsaReducerOf<TLargeNumMx<N>> {
  using Type = TBarrettReducerMx<N, TLargeNumMx<N>>;
};

template <unsigned N, class Num>
using RsaSigningRing = TIntMontRingPre<N, TBigReg<N>, Num, typename RsaReducerOf<Num>::Type>;

// The signing ring on (n, d), n odd and above 1; null when memory runs out.
template <unsigned N, class Num>
[[nodiscard]] RingOwner<N, Num> MakeRsaSigningRing(const TBigReg<N>& n, const TBigReg<N>& d) noexcept {
  RingOwner<N, Num> ring;
  if (RsaSigningRing<N, Num>::Create(n, d, ring) != kOk) ring.reset();
  return ring;
}

namespace rsa_detail {

using ring_detail::Limb;

// Whether the full-size Montgomery products may use mulx / adcx / adox; the
// processor is asked once (a CPUID costs microseconds under a hypervisor,
// as much as a short product).
[[nodiscard]] inline bool MulxRows() noexcept {
  static const bool available = ring_detail::MulxAdxAvailable();
  return available;
}

// The Montgomery arithmetic of one public power modulo n (odd, above 1,
// below 2^N), on the kl limbs of n with R64 = 2^(64 kl). Verification builds
// it for every call, so it holds only what the power needs: n0' = -n^-1 mod
// 2^64 and R64^2 mod n. No reduction constant of a general reducer, no
// inverse of R: R64^2 mod n comes from doublings and a few Montgomery
// squarings (below), and the power's input and output conversions are
// Montgomery products by R64^2 mod n and by 1. Products and squares are
// those of the rings (montgomery.h, mulx_rows.h), on the calling thread.
template <unsigned N>
class TRsaPublicPower {
 public:
  static constexpr size_t L = N / 64;
  static constexpr size_t W = N / 32;

  // A power on no modulus: Pow and PowWord give 0.
  TRsaPublicPower() noexcept = default;

  explicit TRsaPublicPower(const TBigReg<N>& n) noexcept {
    const int top = TopBitIndex(n.Single());
    if (top < 1 || (n[0] & 1) == 0 || n[W] != 0) return;
    kl_ = static_cast<size_t>(top) / 64 + 1;
    std::memcpy(n_, n.words, 8 * kl_);
    n0inv_ = ring_detail::NegInverse64(n_[0]);
    mulx_ = kl_ == L && MulxRows();
    // R64^2 mod n is the Montgomery form of R64 = 2^E, E = 64 kl. With x the
    // form of 2^a (x = 2^a R64 mod n), a Montgomery square gives the form of
    // 2^(2a), a doubling that of 2^(a+1) and a limb shift that of 2^(a+64).
    if (top == static_cast<int>(64 * kl_) - 1) {
      // n fills its top limb: the form of 1 is R64 - n, the limb shift the
      // form of 2^64, and the bits of kl below its top follow, left to
      // right (E = 64 kl).
      Limb zero[L + 1] = {};
      std::memcpy(rr_, zero, sizeof rr_);
      (void)ring_detail::SubLimbs(rr_, n_, kl_);
      ShiftLimb(rr_);
      int b = 63 - __builtin_clzll(kl_);
      while (b-- > 0) {
        Sqr(rr_, rr_);
        if ((kl_ >> b) & 1) ShiftLimb(rr_);
      }
    } else {
      // Otherwise doublings start from 2^top (below n, n being odd and above
      // 1) up to the form of 2^a, a the top 7 bits of E; the lower bits of E
      // follow, left to right.
      const size_t e = 64 * kl_;
      size_t low = 0;
      while ((e >> low) >= 128) ++low;
      const size_t a = e >> low;
      rr_[top / 64] = Limb{1} << (top % 64);
      for (size_t i = 0; i < e + a - static_cast<size_t>(top); ++i) Double(rr_);
      for (size_t b = low; b-- > 0;) {
        Sqr(rr_, rr_);
        if ((e >> b) & 1) Double(rr_);
      }
    }
    ready_ = true;
  }

  // out = s^e mod n for s < n, every bit of e's N/32 + 1 words (e = 0 gives
  // 1); all single-width words of out are written. Left to right, one bit at
  // a time: e is public, and the usual one of 65537 takes sixteen squares and
  // one product. An odd e ends with a product by s itself rather than its
  // form, which leaves the plain power (s^e R64 / R64) without a product by
  // 1. Without a usable n, out is 0.
  void Pow(const TBigReg<N>& s, const TBigReg<N>& e, TBigReg<N>& out) const noexcept {
    PowBits(s, e.words, TopBitIndex(e.Single()), out);
  }
  // The same for a one-word exponent.
  void PowWord(const TBigReg<N>& s, uint32_t e, TBigReg<N>& out) const noexcept {
    PowBits(s, &e, e == 0 ? -1 : 31 - __builtin_clz(e), out);
  }

 private:
  // out = s^e mod n, e the words at e with its top set bit at index top (-1
  // for e = 0).
  void PowBits(const TBigReg<N>& s, const uint32_t* e, int top, TBigReg<N>& out) const noexcept {
    std::memset(out.words, 0, 4 * (W + 1));
    if (!ready_) return;
    if (top < 0) {
      out[0] = 1;
      return;
    }
    Limb plain[L + 1] = {}, base[L + 1], acc[L + 1];
    std::memcpy(plain, s.words, 8 * kl_);
    Mul(base, plain, rr_);  // s R64
    std::memcpy(acc, base, sizeof acc);
    for (int i = top - 1; i > 0; --i) {
      Sqr(acc, acc);
      if ((e[static_cast<size_t>(i) / 32] >> (i % 32)) & 1) Mul(acc, acc, base);
    }
    // Bit 0 (unless it is the top bit, already in acc).
    const Limb one[L + 1] = {1};
    const Limb* last = one;
    if (top > 0) {
      Sqr(acc, acc);
      if ((e[0] & 1) != 0) last = plain;
    }
    Mul(acc, acc, last);
    std::memcpy(out.words, acc, 8 * kl_);
  }

  // x = 2x mod n for x < n; the subtraction is chosen by mask.
  void Double(Limb* x) const noexcept {
    Limb d[L];
    Limb carry = 0;
    unsigned char borrow = 0;
    for (size_t j = 0; j < kl_; ++j) {
      const Limb v = (x[j] << 1) | carry;
      carry = x[j] >> 63;
      x[j] = v;
      unsigned long long t;
      borrow = _subborrow_u64(borrow, v, n_[j], &t);
      d[j] = t;
    }
    const Limb keep = Limb{0} - static_cast<Limb>((carry == 0) & (borrow != 0));
    for (size_t j = 0; j < kl_; ++j) x[j] = (x[j] & keep) | (d[j] & ~keep);
  }

  // x = x 2^64 mod n for x < n, n filling its top limb: one step of
  // schoolbook division, the quotient limb estimated from the two top limbs
  // over n's top limb (at most two too large, so at most two additions of n
  // bring the remainder back to zero or above).
  void ShiftLimb(Limb* x) const noexcept {
    const size_t kl = kl_;
    Limb y[L + 2];
    y[0] = 0;
    std::memcpy(y + 1, x, 8 * kl);  // x 2^64, kl + 1 limbs
    const Limb top = n_[kl - 1];
    const Limb q = y[kl] >= top ? ~Limb{0}
                                : static_cast<Limb>(((static_cast<ring_detail::u128>(y[kl]) << 64) | y[kl - 1]) / top);
    Limb carry = 0;
    unsigned char borrow = 0;
    for (size_t j = 0; j <= kl; ++j) {
      const ring_detail::u128 p = static_cast<ring_detail::u128>(q) * n_[j] + carry;  // n_[kl] = 0
      carry = static_cast<Limb>(p >> 64);
      unsigned long long d;
      borrow = _subborrow_u64(borrow, y[j], static_cast<Limb>(p), &d);
      y[j] = d;
    }
    // A borrow out of limb kl means a negative remainder: n is added back until a carry out of limb kl cancels it.
    bool negative = borrow != 0;
    while (negative) {
      unsigned char c = 0;
      for (size_t j = 0; j <= kl; ++j) {
        unsigned long long v;
        c = _addcarry_u64(c, y[j], n_[j], &v);
        y[j] = v;
      }
      negative = c == 0;
    }
    std::memcpy(x, y, 8 * kl);
  }

  // out = a b / R64 mod n for a, b < n. out may be a or b.
  void Mul(Limb* out, const Limb* a, const Limb* b) const noexcept {
    if (mulx_) return ring_detail::MontMulRows<L>(out, a, b, n_, n0inv_);
    ring_detail::MontMulLimbs<L>(out, a, b, n_, n0inv_, kl_);
  }
  // out = a^2 / R64 mod n. A full-size modulus squares on the rows that
  // form each cross product once (16 of the 18 operations of e = 65537).
  void Sqr(Limb* out, const Limb* a) const noexcept {
    if constexpr (L % 4 == 0) {
      if (mulx_) return ring_detail::MontSqrRows<L>(out, a, n_, n0inv_);
    }
    if constexpr (N > 2048) {
      // Without mulx, above 2048 bits, the column square wins over a product.
      if (kl_ == L) {
        alignas(16) uint32_t words[4 * L + 4];
        ring_detail::AliasLimb* t = reinterpret_cast<ring_detail::AliasLimb*>(words);
        SqrProductScan<2 * W + 1>(WordsAt<2 * W + 1>(words), WordsAt<W + 1>(reinterpret_cast<const uint32_t*>(a)));
        return ring_detail::MontRedcLimbs<L>(out, t, n_, n0inv_, kl_);
      }
    }
    Mul(out, a, a);
  }

  Limb n_[L + 1] = {};   // n, zero above its kl limbs
  Limb rr_[L + 1] = {};  // R64^2 mod n
  Limb n0inv_ = 0;
  size_t kl_ = 0;
  bool mulx_ = false;
  bool ready_ = false;
};

}  // namespace rsa_detail

// out = s^e mod n for n odd and above 1 and s < n, in Montgomery arithmetic
// set up for this call (the same for every arithmetic variant: the
// products of a ring run on the calling thread at every RSA size).
template <unsigned N>
void RsaPublicPower(const TBigReg<N>& n, const TBigReg<N>& s, const TBigReg<N>& e, TBigReg<N>& out) noexcept {
  rsa_detail::TRsaPublicPower<N>(n).Pow(s, e, out);
}

}  // namespace lumvarin
