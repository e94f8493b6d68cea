// TIntMontRing: a TIntRing on an odd modulus n > 1 that also works in
// Montgomery form, x~ = x R mod n with R = 2^(32k), k the word count of n.
//
// Construction ends with the Montgomery set-up: R mod n, R^-1 mod n and
// n' = (R R^-1 - 1) / n (so n n' = -1 mod R). A modulus that is even or
// below 2 never gets the set-up (the factories refuse it; a ring built on one
// in place answers every Montgomery operation and power with 0).
//
// The products run on 64-bit limbs (montgomery.h, mulx_rows.h) on the
// calling thread for every number type (the threads of the two-thread and
// parallel-loop variants do not pay at ring sizes, see RingProductTeam), with
// R64 = 2^(64 kl):
// equal to R whenever k is even; for an odd k the public MontMul, MontSqr and
// ToMontgomery still use R, and the powers, whose results do not depend on
// the radix, stay in the R64 domain throughout.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/core/wipe.h"
#include "crypto/mp/division.h"
#include "crypto/mp/inverse.h"
#include "crypto/mp/product.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/ring/int_ring.h"
#include "crypto/ring/limbs.h"
#include "crypto/ring/montgomery.h"
#include "crypto/ring/mulx_rows.h"

namespace lumvarin {

template <unsigned N, class Reg, class Num, class Reducer>
class TIntMontRing : public TIntRing<N, Reg, Num, Reducer> {
  using Base = TIntRing<N, Reg, Num, Reducer>;

 public:
  static constexpr bool kMontgomery = true;
  static constexpr size_t W = N / 32;
  static constexpr size_t L = N / 64;
  using Limb = ring_detail::Limb;

  explicit TIntMontRing(const Reg& n) noexcept : Base(n) { InitMontgomery(); }
  TIntMontRing(const Reg& n, const Reg& e) noexcept : Base(n, e) { InitMontgomery(); }
  ~TIntMontRing() override = default;

  // True after a successful set-up (odd n > 1 below 2^N).
  [[nodiscard]] bool MontgomeryReady() const noexcept { return ready; }
  [[nodiscard]] const Reg& GetMontOne() const noexcept { return montOne; }       // R mod n
  [[nodiscard]] const Reg& GetRInverse() const noexcept { return rInverse; }     // R^-1 mod n
  [[nodiscard]] const Reg& GetNPrime() const noexcept { return nPrime; }         // n'
  [[nodiscard]] uint32_t GetMontWords() const noexcept { return montWords; }     // k

  // out = a b R^-1 mod n for a, b < n; all N/32 + 1 words of out written.
  // out may be a or b.
  void MontMul(const Reg& a, const Reg& b, Reg& out) const noexcept {
    if (!ready) return Zero(out);
    Limb al[L + 1], bl[L + 1], r[L + 1];
    Load(al, a);
    Load(bl, b);
    InternalMul(r, al, bl);
    StoreFromInternalRadix(r, out);
  }
  // out = x^2 R^-1 mod n.
  void MontSqr(const Reg& x, Reg& out) const noexcept {
    if (!ready) return Zero(out);
    Limb xl[L + 1], r[L + 1];
    Load(xl, x);
    InternalSqr(r, xl);
    StoreFromInternalRadix(r, out);
  }
  // out = x R mod n for x < R (out's single width; the words above are not
  // part of the result). out may be x.
  void ToMontgomery(const Reg& x, Reg& out) const noexcept {
    if (!ready) return Zero(out);
    Reg t;  // x R; at k = N/32 the guard word of x lands on the unread top word
    std::memcpy(t.words + montWords, x.words, 4 * (W + 1));
    Reducer::Reduce(t, out);
  }

  // Montgomery powers, left to right. Exponent 0 gives 1, not 0.
  void PowWord(const Reg& x, uint32_t w, Reg& out) noexcept override {
    Reg e;
    e[0] = w;
    MontPow(x, e, out);
  }
  // With the stored exponent (0 for a ring built on n alone, so 1).
  void PowStored(const Reg& x, Reg& out) noexcept override { this->Pow(x, this->exponent, out); }
  void Pow(const Reg& x, const Reg& e, Reg& out) noexcept override { MontPow(x, e, out); }

 protected:
  static void Zero(Reg& out) noexcept { std::memset(out.words, 0, 4 * (W + 1)); }

  // The kl limbs of a register's value, zero above.
  void Load(Limb* dst, const Reg& src) const noexcept {
    std::memcpy(dst, src.words, 8 * this->limbs);
    for (size_t i = this->limbs; i <= L; ++i) dst[i] = 0;
  }

  void InitMontgomery() noexcept {
    montWords = this->k;
    montWordsPlusOne = this->k + 1;
    montBytes = 4 * this->k;
    montBytesPlusFour = 4 * this->k + 4;
    if (!this->Usable() || (this->modulus[0] & 1) == 0) return;
    const size_t k = this->k;
    Reg r;
    r[k] = 1;  // R
    Reducer::Reduce(r, montOne);
    const ring_detail::AliasLimb* nl = ring_detail::LimbsOf(this->modulus);
    n0inv = ring_detail::NegInverse64(nl[0]);
    InitInverseConstants();
    // Asked once: a CPUID traps to the hypervisor on virtual machines.
    static const bool mulxAvailable = ring_detail::MulxAdxAvailable();
    mulx = mulxAvailable;
    const size_t kl = this->limbs;
    if (2 * kl == k) {
      std::memcpy(oneInternal, montOne.words, 8 * kl);
    } else {
      Reg r64, one;
      r64[2 * kl] = 1;  // R64 = 2^32 R
      Reducer::Reduce(r64, one);
      std::memcpy(oneInternal, one.words, 8 * kl);
    }
    ready = true;
  }

  // a b mod 2^(64 m) on m-limb values.
  static void MulLow(Limb* out, const Limb* a, const Limb* b, size_t m) noexcept {
    for (size_t j = 0; j < m; ++j) out[j] = 0;
    for (size_t i = 0; i < m; ++i) {
      Limb carry = 0;
      for (size_t j = 0; i + j < m; ++j) {
        const ring_detail::u128 p = static_cast<ring_detail::u128>(a[i]) * b[j] + out[i + j] + carry;
        out[i + j] = static_cast<Limb>(p);
        carry = static_cast<Limb>(p >> 64);
      }
    }
  }

  // n' = -n^-1 mod R by Newton's iteration y <- y (2 - n y) on 64-bit limbs
  // (each step doubles the correct low limbs, from n0^-1 mod 2^64), then
  // R^-1 = (n n' + 1) / R, exact since n n' = -1 mod R. Both come out of a few
  // truncated products: a gcd and a long division would cost far more than a
  // verification's power, and public-key rings are built for every call.
  void InitInverseConstants() noexcept {
    const size_t kl = this->limbs;
    const size_t k = this->k;
    const ring_detail::AliasLimb* n = ring_detail::LimbsOf(this->modulus);
    Limb y[L + 1] = {};
    Limb t[L + 1];
    Limb u[L + 1];
    y[0] = ~n0inv + 1;  // n0^-1 mod 2^64
    for (size_t good = 1; good < kl; good *= 2) {
      const size_t m = 2 * good < kl ? 2 * good : kl;
      MulLow(t, n, y, m);
      // t = 2 - t mod 2^(64 m)
      unsigned char borrow = 0;
      for (size_t j = 0; j < m; ++j) {
        unsigned long long v;
        borrow = _subborrow_u64(borrow, j == 0 ? 2 : 0, t[j], &v);
        t[j] = v;
      }
      MulLow(u, y, t, m);
      std::memcpy(y, u, 8 * m);
    }
    // n' = -y mod 2^(64 kl), then cut to R = 2^(32 k).
    Limb np[L + 1] = {};
    unsigned char borrow = 0;
    for (size_t j = 0; j < kl; ++j) {
      unsigned long long v;
      borrow = _subborrow_u64(borrow, 0, y[j], &v);
      np[j] = v;
    }
    std::memset(nPrime.words, 0, sizeof(nPrime.words));
    std::memcpy(nPrime.words, np, 4 * k);
    // n n' + 1 on 2 kl limbs; its words from k on are R^-1.
    Limb prod[2 * (L + 1)] = {};
    std::memcpy(np, nPrime.words, 8 * kl);
    for (size_t i = 0; i < kl; ++i) {
      Limb carry = 0;
      for (size_t j = 0; j < kl; ++j) {
        const ring_detail::u128 p = static_cast<ring_detail::u128>(n[i]) * np[j] + prod[i + j] + carry;
        prod[i + j] = static_cast<Limb>(p);
        carry = static_cast<Limb>(p >> 64);
      }
      prod[i + kl] = carry;
    }
    unsigned char c = 1;
    for (size_t j = 0; j < 2 * kl; ++j) {
      unsigned long long v;
      c = _addcarry_u64(c, prod[j], 0, &v);
      prod[j] = v;
    }
    std::memset(rInverse.words, 0, sizeof(rInverse.words));
    std::memcpy(rInverse.words, reinterpret_cast<const uint32_t*>(prod) + k, 4 * k);
  }

  // out = a b / R64 mod n on kl-limb values.
  void InternalMul(Limb* out, const Limb* a, const Limb* b) const noexcept {
    if (mulx && this->limbs == L) {
      return ring_detail::MontMulRows<L>(out, a, b, ring_detail::LimbsOf(this->modulus), n0inv);
    }
    ring_detail::MontMulLimbs<L>(out, a, b, ring_detail::LimbsOf(this->modulus), n0inv, this->limbs);
  }
  // out = a^2 / R64 mod n.
  void InternalSqr(Limb* out, const Limb* a) const noexcept {
    const size_t kl = this->limbs;
    if (mulx && kl == L) return ring_detail::MontSqrRows<L>(out, a, ring_detail::LimbsOf(this->modulus), n0inv);
    alignas(16) uint32_t words[4 * L + 4];
    ring_detail::AliasLimb* t = reinterpret_cast<ring_detail::AliasLimb*>(words);
    if (kl == L) {
      SqrProductScan<2 * W + 1>(WordsAt<2 * W + 1>(words), WordsAt<W + 1>(reinterpret_cast<const uint32_t*>(a)));
    } else {
      ring_detail::RectProduct<2 * L + 2, ring_detail::Team::kSerial>(t, a, kl, a, kl, 2 * kl);
    }
    ring_detail::MontRedcLimbs<L>(out, t, ring_detail::LimbsOf(this->modulus), n0inv, kl);
  }

  // A value of the R64 domain (a b / R64) as a value of the R domain
  // (a b / R), into all single-width words of out.
  void StoreFromInternalRadix(const Limb* r, Reg& out) const noexcept {
    const size_t kl = this->limbs;
    if (2 * kl == montWords) return ring_detail::StoreSingle(out, r, kl);
    Reg t;  // r 2^32, then reduced
    std::memcpy(t.words + 1, r, 8 * kl);
    Reducer::Reduce(t, out);
  }

  // dst = base R64 mod n (base reduced).
  void ToInternal(const Reg& base, Limb* dst) const noexcept {
    const size_t kl = this->limbs;
    Reg t, r;
    std::memcpy(t.words + 2 * kl, base.words, 8 * kl);
    Reducer::Reduce(t, r);
    Load(dst, r);
    WipeObject(t);
    WipeObject(r);
  }
  // out = a / R64 mod n, all single-width words.
  void FromInternal(const Limb* a, Reg& out) const noexcept {
    Limb one[L + 1] = {1};
    Limb r[L + 1];
    ring_detail::MontMulLimbs<L>(r, a, one, ring_detail::LimbsOf(this->modulus), n0inv, this->limbs);
    ring_detail::StoreSingle(out, r, this->limbs);
  }

  // Window width of the sliding-window power by exponent length.
  static constexpr int WindowFor(int bits) noexcept {
    return bits > 1536 ? 6 : bits > 512 ? 5 : bits > 128 ? 4 : bits > 24 ? 3 : 1;
  }

  // out = x^e mod n: base (x mod 2^N) mod n, every bit of e's N/32 + 1
  // words. Left to right over sliding windows of odd values (the table of
  // x, x^3, ... on the stack); the squarings and products follow the bits of
  // e, which is public wherever this power is used (verification, prime
  // tests); private exponents go through TIntMontRingPre.
  void MontPow(const Reg& x, const Reg& e, Reg& out) const noexcept {
    if (!ready) return Zero(out);
    constexpr int kMaxWindow = 6;
    Reg ec, c;
    std::memcpy(ec.words, e.words, 4 * (W + 1));
    this->BaseOf(x, c);
    const int top = TopBitIndex(std::as_const(ec).Single());
    auto bit = [&](int i) { return (ec[static_cast<size_t>(i) / 32] >> (i % 32)) & 1; };
    Limb table[(1 << (kMaxWindow - 1)) * (L + 1)];
    auto entry = [&](unsigned j) { return table + j * (L + 1); };
    Limb acc[L + 1];
    if (top < 0) {
      std::memcpy(acc, oneInternal, 8 * (L + 1));
    } else {
      const int w = WindowFor(top + 1);
      ToInternal(c, entry(0));
      if (w > 1) {
        Limb sq[L + 1];
        InternalSqr(sq, entry(0));
        for (unsigned j = 1; j < (1u << (w - 1)); ++j) InternalMul(entry(j), entry(j - 1), sq);
        Wipe(sq, sizeof sq);
      }
      bool first = true;
      for (int i = top; i >= 0;) {
        if (!bit(i)) {
          InternalSqr(acc, acc);
          --i;
          continue;
        }
        int j = i - w + 1 < 0 ? 0 : i - w + 1;
        while (!bit(j)) ++j;
        unsigned value = 0;
        for (int b = i; b >= j; --b) value = (value << 1) | bit(b);
        if (first) {
          std::memcpy(acc, entry(value >> 1), 8 * (L + 1));
          first = false;
        } else {
          for (int b = i; b >= j; --b) InternalSqr(acc, acc);
          InternalMul(acc, acc, entry(value >> 1));
        }
        i = j - 1;
      }
    }
    FromInternal(acc, out);
    WipeObject(ec);
    WipeObject(c);
    Wipe(table, sizeof table);
    Wipe(acc, sizeof acc);
  }

  Reg montOne;                     // R mod n
  uint32_t montWords = 0;          // k
  uint32_t montWordsPlusOne = 0;   // k + 1
  uint32_t montBytes = 0;          // 4k
  uint32_t montBytesPlusFour = 0;  // 4k + 4
  Reg rInverse;                    // R^-1 mod n
  Reg nPrime;                      // (R R^-1 - 1) / n
  Limb n0inv = 0;                  // -n^-1 mod 2^64
  Limb oneInternal[L + 1] = {};    // R64 mod n
  bool ready = false;
  bool mulx = false;               // full-size products on mulx / adcx / adox
};

}  // namespace lumvarin
