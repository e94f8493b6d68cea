// Integer residue rings: the reducer and ring interfaces.
//
// A ring is arithmetic modulo one fixed integer n of at most N bits, on
// TBigReg<N> registers (N/32 + 1 little-endian 32-bit words, the top one a
// guard word; room for a double-width value). Num is the arithmetic variant
// (TLargeNum, TLargeNum2x, TLargeNumMx) that decides how many threads a
// product takes; every variant gives the same words.
//
// Conventions of every operation below:
//   * inputs first, the output last; the output may be any input register;
//   * operands are residues (below n) unless a line says otherwise, and are
//     not tested; guard words of operands are ignored by the products;
//   * the output is written in all N/32 + 1 words (guard word 0), except
//     Reduce in place, which leaves the words above the single width alone;
//   * nothing allocates, nothing throws, nothing locks: one ring serves any
//     number of threads that write distinct outputs, except the powers of a
//     ring that keeps a power table (TIntMontRingPre), which serve one call
//     at a time.
//
// Release: a heap ring is deleted through either interface (the destructor is
// virtual in both); deleting through the reducer base deletes the whole ring.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/core/status.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/large_num.h"
#include "crypto/mp/number.h"

namespace lumvarin {

class IRNG;

// The arithmetic variants a ring can be built on.
template <class Num>
concept RingNumber = LargeNumVariant<Num>;

// Reduction modulo the ring's modulus is IReducer<N, Num> (crypto/field/ifield.h):
// for an arithmetic variant its operand is the register Num::Reg. out = x mod n
// for a double-width x (words 0 ... 2N/32 - 1 read, the top word never); exact
// for every such x; out may be x: then only the single width of x is rewritten.

template <unsigned N, class Num>
  requires RingNumber<Num>
class IRing {
 public:
  using Reg = TBigReg<N>;

  virtual ~IRing() = default;

  // The ring's own copy of n (valid for the ring's lifetime).
  [[nodiscard]] virtual const Reg& GetModulus() const noexcept = 0;
  // Index of the highest set bit of n (bit length - 1); -1 for n = 0.
  [[nodiscard]] virtual int GetBitLength() const noexcept = 0;

  virtual void Reduce(const Reg& x, Reg& out) const noexcept = 0;  // x double width
  virtual void MulWord(const Reg& x, uint32_t w, Reg& out) const noexcept = 0;
  virtual void Mul(const Reg& a, const Reg& b, Reg& out) const noexcept = 0;
  virtual void Sqr(const Reg& x, Reg& out) const noexcept = 0;
  virtual void Double(const Reg& x, Reg& out) const noexcept = 0;
  // out = (x * 2^k mod 2^(N + 32)) mod n, for k below N + 32.
  virtual void ShiftLeft(const Reg& x, uint32_t k, Reg& out) const noexcept = 0;
  // Plain shifts of all N/32 + 1 words, not reduced.
  virtual void ShiftRight1(const Reg& x, Reg& out) const noexcept = 0;
  virtual void ShiftRight(const Reg& x, uint32_t k, Reg& out) const noexcept = 0;
  virtual void AddWord(const Reg& x, uint32_t w, Reg& out) const noexcept = 0;
  virtual void Add(const Reg& a, const Reg& b, Reg& out) const noexcept = 0;
  virtual void AddWordInPlace(uint32_t w, Reg& x) const noexcept = 0;   // x = x + w
  virtual void AddInPlace(const Reg& x, Reg& y) const noexcept = 0;     // y = y + x
  virtual void SubWord(const Reg& x, uint32_t w, Reg& out) const noexcept = 0;
  virtual void Sub(const Reg& a, const Reg& b, Reg& out) const noexcept = 0;
  virtual void SubWordInPlace(uint32_t w, Reg& x) const noexcept = 0;   // x = x - w
  virtual void SubInPlace(const Reg& x, Reg& y) const noexcept = 0;     // y = y - x
  // out = x^-1 mod n and true when gcd(x, n) = 1; otherwise false and out is
  // left as it was (x = 0 included).
  virtual bool Inverse(const Reg& x, Reg& out) const noexcept = 0;
  // A residue from the library's 15-bit runtime generator (not for secrets).
  virtual void RandomFromRand(Reg& out) const noexcept = 0;
  // A residue from rng: N/8 bytes cut to the bit length of n, n subtracted
  // once when not below it. out is cleared first; a failed draw leaves out
  // zero and returns the generator's status (kNullPointer for a null rng).
  [[nodiscard]] virtual Status Random(IRNG* rng, Reg& out) const noexcept = 0;
  // out = n - x (x = 0 gives n itself, which acts as 0 in the ring).
  virtual void Neg(const Reg& x, Reg& out) const noexcept = 0;
  virtual void NegInPlace(Reg& x) const noexcept = 0;

  // The powers (not const: a ring with a power table writes it). out = x^e mod n for every exponent, 0 included: x^0 = 1 (for
  // n > 1), whatever x is, and x = 0 gives 0 for e > 0. The base is taken
  // modulo 2^N (its guard word is ignored) and then modulo n.
  virtual void PowWord(const Reg& x, uint32_t w, Reg& out) noexcept = 0;
  // With the exponent the ring keeps. A plain ring built without an exponent
  // leaves out untouched.
  virtual void PowStored(const Reg& x, Reg& out) noexcept = 0;
  // e: all N/32 + 1 words, the guard word included. out may be x or e.
  virtual void Pow(const Reg& x, const Reg& e, Reg& out) noexcept = 0;

 protected:
  IRing() = default;
  IRing(const IRing&) = delete;
  IRing& operator=(const IRing&) = delete;
};

// Sole owner of a heap ring; releasing it deletes the whole ring.
template <unsigned N, class Num>
using RingOwner = std::unique_ptr<IRing<N, Num>>;

}  // namespace lumvarin
