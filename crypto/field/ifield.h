// The field interface shared by the binary fields GF(2^m) and the prime
// fields, and the reducer interface every field object carries as its second
// base.
//
// Elements are caller-owned whole number blocks (TBigPoly<m> or TBigNum<N>):
// 16-byte aligned, with room for a double-width value. Operations read and
// write words beyond the element itself (binary additions run over whole
// 128-bit lanes, several outputs are cleared up to the double width), so a
// bare array of the element's words is never enough. Every output may be the
// very buffer of an input of the same call, except the exponent of Pow.
//
// A field object never changes after construction: operations only read it
// and write their outputs, allocate nothing and report no status (Random is
// the one exception: a failing generator is reported, see below). One object
// therefore serves any number of threads at once.
#pragma once

#include <cstdint>

#include "crypto/core/status.h"
#include "crypto/mp/number.h"

namespace lumvarin {

class IRNG;

// The storage both element types of a size share; a TBigPoly<m> or a
// TBigNum<N> binds to it directly.
template <unsigned N>
using FieldElement = TNumberStorage<N>;

// What a reducer reduces: the number itself for the fields; for the integer
// rings, whose Num is an arithmetic variant (crypto/mp/large_num.h), its
// register Num::Reg.
template <unsigned N, class Num>
struct TReducerOperand {
  using Type = Num;
};
template <unsigned N, class Num>
  requires requires { typename Num::Reg; }
struct TReducerOperand<N, Num> {
  using Type = typename Num::Reg;
};

// Reduction of a double-width value modulo the field's (or ring's) modulus or
// polynomial. Inside a field or ring object, destroying through this
// interface destroys the whole object (the destructor is virtual in both
// interfaces).
template <unsigned N, class Num>
class IReducer {
 public:
  using Operand = typename TReducerOperand<N, Num>::Type;

  virtual ~IReducer() = default;
  // c = x mod the modulus; c may be x, otherwise x is left unchanged (a
  // ring's Reduce in place rewrites only the single width of x: see
  // crypto/ring/iring.h).
  virtual void Reduce(const Operand& x, Operand& c) const noexcept = 0;

 protected:
  IReducer() = default;
  IReducer(const IReducer&) = default;
  IReducer& operator=(const IReducer&) = default;
};

template <unsigned N>
class IField {
 public:
  using Element = FieldElement<N>;

  // Destroy: the virtual destructor.
  virtual ~IField() = default;

  // The modulus (prime fields) or the reduction polynomial with its top bit
  // set (binary fields).
  [[nodiscard]] virtual const uint32_t* GetModulus() const noexcept = 0;
  // Index of the modulus' highest set bit: m for GF(2^m), bit length - 1 for
  // a prime field.
  [[nodiscard]] virtual int GetBitLength() const noexcept = 0;

  virtual void Reduce(const Element& x, Element& c) const noexcept = 0;
  virtual void MulWord(const Element& a, uint32_t w, Element& c) const noexcept = 0;
  virtual void Mul(const Element& a, const Element& b, Element& c) const noexcept = 0;
  virtual void Sqr(const Element& a, Element& c) const noexcept = 0;
  virtual void Double(const Element& a, Element& c) const noexcept = 0;
  virtual void ShiftLeft(const Element& a, uint32_t k, Element& c) const noexcept = 0;
  virtual void ShiftRight1(const Element& a, Element& c) const noexcept = 0;
  virtual void ShiftRight(const Element& a, uint32_t k, Element& c) const noexcept = 0;
  virtual void AddWord(const Element& a, uint32_t w, Element& c) const noexcept = 0;
  virtual void Add(const Element& a, const Element& b, Element& c) const noexcept = 0;
  virtual void AddWordInPlace(uint32_t w, Element& a) const noexcept = 0;
  virtual void AddInPlace(const Element& a, Element& b) const noexcept = 0;
  virtual void SubWord(const Element& a, uint32_t w, Element& c) const noexcept = 0;
  virtual void Sub(const Element& a, const Element& b, Element& c) const noexcept = 0;
  virtual void SubWordInPlace(uint32_t w, Element& a) const noexcept = 0;
  virtual void SubInPlace(const Element& a, Element& b) const noexcept = 0;
  virtual void Inverse(const Element& a, Element& c) const noexcept = 0;
  // False when a has no square root (never in a binary field).
  [[nodiscard]] virtual bool Sqrt(const Element& a, Element& c) const noexcept = 0;
  // A random element from the runtime's small pseudo-random function; not
  // for secrets.
  virtual void RandomFromRand(Element& c) const noexcept = 0;
  // A uniform random element from rng. A null or failing generator is
  // reported with its status, one that gives no value below the modulus in
  // many draws with kEntropyFailed; c is then zero, never leftover contents.
  [[nodiscard]] virtual Status Random(IRNG* rng, Element& c) const noexcept = 0;
  virtual void Neg(const Element& a, Element& c) const noexcept = 0;
  virtual void NegInPlace(Element& a) const noexcept = 0;
  virtual void PowWord(const Element& a, uint32_t e, Element& c) const noexcept = 0;
  // e must not share storage with c.
  virtual void Pow(const Element& a, const Element& e, Element& c) const noexcept = 0;
  [[nodiscard]] virtual bool Trace(const Element& a) const noexcept = 0;
  virtual void HalfTrace(const Element& a, Element& c) const noexcept = 0;

 protected:
  IField() = default;
  IField(const IField&) = default;
  IField& operator=(const IField&) = default;
};

}  // namespace lumvarin
