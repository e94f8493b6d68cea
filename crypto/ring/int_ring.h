// TIntRing: the integers modulo n with Barrett reduction, and the checks and
// factory every ring class is built through.
//
// Template arguments: the size N, its register type TBigReg<N>, the
// arithmetic variant Num (product kernels) and the reducer flavour
// (TBarrettReducer, TBarrettReducer2x or TBarrettReducerMx over the same
// Num). A ring is built on one modulus (and optionally one exponent), copies
// what it keeps, and never changes afterwards; the class carries its reducer
// as its second base, so the ring is one self-contained object, usable on
// the stack or, through MakeRing, on the heap.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "crypto/core/runtime_rand.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/inverse.h"
#include "crypto/mp/number.h"
#include "crypto/mp/product.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/rng/irng.h"
#include "crypto/ring/barrett_reducer.h"
#include "crypto/ring/iring.h"
#include "crypto/ring/limbs.h"

namespace lumvarin {

// What a ring needs of its modulus: at least 2 (kValueNotAcceptable for 0
// and 1), below 2^N (a non-zero guard word: kOutOfRange) and, for the
// Montgomery classes, odd (kValueNotAcceptable).
template <unsigned N>
[[nodiscard]] inline Status CheckRingModulus(const TBigReg<N>& n, bool montgomery) noexcept {
  if (n[TBigReg<N>::kSingleWords - 1] != 0) return kOutOfRange;
  if (TopBitIndex(n.Single()) < 1) return kValueNotAcceptable;
  if (montgomery && (n[0] & 1) == 0) return kValueNotAcceptable;
  return kOk;
}

namespace ring_detail {

// The double-width product and square of a ring: the variant's kernels at
// sizes where their threads pay, the serial kernel below (see RingProductTeam).
template <class Num>
inline void Product(typename Num::Reg& t, const typename Num::Reg& a, const typename Num::Reg& b) noexcept {
  if (RingProductTeam().Pays(Num::kBits)) {
    Num::Mul(t, a, b);
  } else {
    MulProductScan(t.Double(), a.Single(), b.Single());
  }
}
template <class Num>
inline void Square(typename Num::Reg& t, const typename Num::Reg& a) noexcept {
  if (RingProductTeam().Pays(Num::kBits)) {
    Num::Sqr(t, a);
  } else {
    SqrProductScan(t.Double(), a.Single());
  }
}

}  // namespace ring_detail

template <unsigned N, class Reg, class Num, class Reducer>
  requires(std::same_as<Reg, TBigReg<N>> && RingNumber<Num> && Num::kBits == N &&
           std::derived_from<Reducer, TBarrettReducer<N, Num>>)
class TIntRing : public IRing<N, Num>, public Reducer {
 public:
  static constexpr unsigned kBits = N;
  static constexpr bool kMontgomery = false;
  using NumType = Num;
  using RegType = Reg;
  static constexpr size_t W = N / 32;

  // Built from n alone: no stored exponent.
  explicit TIntRing(const Reg& n) noexcept : Reducer(n) {}
  // Built with a stored exponent: e's N/32 + 1 words, copied as they are.
  TIntRing(const Reg& n, const Reg& e) noexcept : Reducer(n) {
    std::memcpy(exponent.words, e.words, 4 * (W + 1));
    hasExponent = 1;
  }
  ~TIntRing() override { WipeObject(exponent); }

  [[nodiscard]] const Reg& GetExponent() const noexcept { return exponent; }
  [[nodiscard]] bool HasExponent() const noexcept { return hasExponent == 1; }

  [[nodiscard]] const Reg& GetModulus() const noexcept override { return this->modulus; }
  [[nodiscard]] int GetBitLength() const noexcept override { return this->topBit; }

  void Reduce(const Reg& x, Reg& out) const noexcept override { Reducer::Reduce(x, out); }

  void MulWord(const Reg& x, uint32_t w, Reg& out) const noexcept override {
    Reg t;
    MulByWord<W + 2>(WordsAt<W + 2>(t.words), x.Single(), w);
    Reducer::Reduce(t, out);
  }
  void Mul(const Reg& a, const Reg& b, Reg& out) const noexcept override {
    Reg t;
    ring_detail::Product<Num>(t, a, b);
    Reducer::Reduce(t, out);
  }
  void Sqr(const Reg& x, Reg& out) const noexcept override {
    Reg t;
    ring_detail::Square<Num>(t, x);
    Reducer::Reduce(t, out);
  }
  void Double(const Reg& x, Reg& out) const noexcept override {
    ShiftLeftOne<W + 1>(out.Single(), x.Single());
    SubtractOnce(out);
  }
  void ShiftLeft(const Reg& x, uint32_t k, Reg& out) const noexcept override {
    Reg t;
    std::memcpy(t.words, x.words, 4 * (W + 1));
    ShiftLeftBits<W + 1>(t.Single(), k, t.Single());
    Reducer::Reduce(t, out);
  }
  void ShiftRight1(const Reg& x, Reg& out) const noexcept override { ShiftRightOne<W + 1>(out.Single(), x.Single()); }
  void ShiftRight(const Reg& x, uint32_t k, Reg& out) const noexcept override {
    ShiftRightBits<W + 1>(out.Single(), k, x.Single());
  }
  void AddWord(const Reg& x, uint32_t w, Reg& out) const noexcept override {
    Reg v;
    v[0] = w;
    AddWords<W + 1>(out.Single(), x.Single(), std::as_const(v).Single());
    SubtractOnce(out);
  }
  void Add(const Reg& a, const Reg& b, Reg& out) const noexcept override {
    AddWords<W + 1>(out.Single(), a.Single(), b.Single());
    SubtractOnce(out);
  }
  void AddWordInPlace(uint32_t w, Reg& x) const noexcept override {
    AddOneWordInPlace<W + 1>(x.Single(), w);
    SubtractOnce(x);
  }
  void AddInPlace(const Reg& x, Reg& y) const noexcept override {
    AddWordsInPlace<W + 1>(y.Single(), x.Single());
    SubtractOnce(y);
  }
  void SubWord(const Reg& x, uint32_t w, Reg& out) const noexcept override {
    bool one_word = true;
    for (size_t i = 1; i <= W; ++i) one_word = one_word && x[i] == 0;
    if (one_word && x[0] < w) {
      Reg v, t;
      v[0] = w;
      SubWords<W + 1>(t.Single(), this->modulus.Single(), std::as_const(v).Single());
      AddWords<W + 1>(out.Single(), x.Single(), std::as_const(t).Single());
      return;
    }
    if (&out != &x) std::memcpy(out.words, x.words, 4 * (W + 1));
    SubOneWordInPlace<W + 1>(out.Single(), w);
  }
  void Sub(const Reg& a, const Reg& b, Reg& out) const noexcept override {
    if (CompareWords(a.Single(), b.Single()) >= 0) {
      SubWords<W + 1>(out.Single(), a.Single(), b.Single());
      return;
    }
    Reg t;
    SubWords<W + 1>(t.Single(), this->modulus.Single(), b.Single());
    AddWords<W + 1>(out.Single(), a.Single(), std::as_const(t).Single());
  }
  void SubWordInPlace(uint32_t w, Reg& x) const noexcept override { TIntRing::SubWord(x, w, x); }
  void SubInPlace(const Reg& x, Reg& y) const noexcept override { TIntRing::Sub(y, x, y); }

  bool Inverse(const Reg& x, Reg& out) const noexcept override {
    if (!this->Usable()) return false;
    if (this->modulus[0] & 1) return ModInverseOdd(this->modulus, x, out);
    return ModInverse(this->modulus, x, out);
  }

  void RandomFromRand(Reg& out) const noexcept override {
    for (size_t i = 0; i < W; ++i) {
      const uint32_t hi = static_cast<uint32_t>(RuntimeRand());
      const uint32_t lo = static_cast<uint32_t>(RuntimeRand());
      out[i] = (hi << 16) | lo;
    }
    out[W] = 0;
    CutAndFold(out);
  }

  [[nodiscard]] Status Random(IRNG* rng, Reg& out) const noexcept override {
    std::memset(out.words, 0, 4 * (W + 1));
    if (rng == nullptr) return kNullPointer;
    const Status st = rng->Generate(reinterpret_cast<uint8_t*>(out.words), N / 8);
    if (st != kOk) {
      // Never hand back what the buffer held as if it were drawn.
      Wipe(out.words, 4 * (W + 1));
      return st;
    }
    CutAndFold(out);
    return kOk;
  }

  void Neg(const Reg& x, Reg& out) const noexcept override { this->Sub(this->modulus, x, out); }
  void NegInPlace(Reg& x) const noexcept override { this->Sub(this->modulus, x, x); }

  // Left-to-right binary powers through the ring's own Sqr and Mul.
  // Exponent 0 gives 1 (0 for n = 1), not 0.
  void PowWord(const Reg& x, uint32_t w, Reg& out) noexcept override {
    Reg e;
    e[0] = w;
    PlainPow(x, e, out);
  }
  // Only a ring built with an exponent has one; otherwise out is untouched.
  void PowStored(const Reg& x, Reg& out) noexcept override {
    if (hasExponent == 1) this->Pow(x, exponent, out);
  }
  void Pow(const Reg& x, const Reg& e, Reg& out) noexcept override { PlainPow(x, e, out); }

 protected:
  // s = s - n when s >= n (compared over all N/32 + 1 words).
  void SubtractOnce(Reg& s) const noexcept {
    if (CompareWords(std::as_const(s).Single(), this->modulus.Single()) >= 0) {
      SubWordsInPlace<W + 1>(s.Single(), this->modulus.Single());
    }
  }
  // Keeps the bits up to the modulus' top bit, then subtracts n once.
  void CutAndFold(Reg& out) const noexcept {
    if (this->topBit < 0) {
      std::memset(out.words, 0, 4 * (W + 1));
      return;
    }
    TruncateAboveBit(out, static_cast<uint32_t>(this->topBit));
    SubtractOnce(out);
  }
  // c = (x mod 2^N) mod n: the base of every power.
  void BaseOf(const Reg& x, Reg& c) const noexcept {
    Reg t;
    std::memcpy(t.words, x.words, 4 * W);
    Reducer::Reduce(t, c);
  }
  // out = 1 mod n.
  void OneOf(Reg& out) const noexcept {
    std::memset(out.words, 0, 4 * (W + 1));
    out[0] = this->Usable() ? 1 : 0;
  }

  void PlainPow(const Reg& x, const Reg& e, Reg& out) const noexcept {
    Reg ec, c, acc;
    std::memcpy(ec.words, e.words, 4 * (W + 1));
    BaseOf(x, c);
    OneOf(acc);
    for (int bit = TopBitIndex(std::as_const(ec).Single()); bit >= 0; --bit) {
      this->Sqr(acc, acc);
      if ((ec[static_cast<size_t>(bit) / 32] >> (bit % 32)) & 1) this->Mul(acc, c, acc);
    }
    std::memcpy(out.words, acc.words, 4 * (W + 1));
    WipeObject(ec);
    WipeObject(c);
    WipeObject(acc);
  }

  Reg exponent;             // the stored exponent, zero when none
  uint8_t hasExponent = 0;  // 1 when built with an exponent
};

// Builds a ring of class Ring on the heap (the two-argument form with a
// stored exponent). The modulus is checked first (CheckRingModulus); on any
// failure out is empty: kNoMemory when the allocation fails.
template <class Ring>
[[nodiscard]] inline Status MakeRing(const typename Ring::RegType& n,
                                     RingOwner<Ring::kBits, typename Ring::NumType>& out) noexcept {
  out.reset();
  const Status st = CheckRingModulus(n, Ring::kMontgomery);
  if (st != kOk) return st;
  Ring* ring = new Ring(n);
  if (ring == nullptr) return kNoMemory;
  out.reset(ring);
  return kOk;
}
template <class Ring>
[[nodiscard]] inline Status MakeRing(const typename Ring::RegType& n, const typename Ring::RegType& e,
                                     RingOwner<Ring::kBits, typename Ring::NumType>& out) noexcept {
  out.reset();
  const Status st = CheckRingModulus(n, Ring::kMontgomery);
  if (st != kOk) return st;
  Ring* ring = new Ring(n, e);
  if (ring == nullptr) return kNoMemory;
  out.reset(ring);
  return kOk;
}

}  // namespace lumvarin
