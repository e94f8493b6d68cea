// Prime fields: the integers modulo one fixed odd modulus (a curve prime or a
// group order), implementing IField<N>. The whole state is the reducer base,
// which holds the modulus and its top bit; after construction the object is
// never written, so one field serves any number of threads.
//
// W = ceil(N/32). Elements are TBigNum<N> values of W + 1 words in
// [0, modulus) (word W zero); products are formed at double width (2W + 1
// words) and reduced by the reducer base.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/core/runtime_rand.h"
#include "crypto/core/status.h"
#include "crypto/field/barrett_reducer.h"
#include "crypto/field/fp_p256.h"
#include "crypto/field/ifield.h"
#include "crypto/field/jacobi.h"
#include "crypto/field/mersenne_reducer.h"
#include "crypto/mp/number.h"
#include "crypto/mp/product.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/rng/irng.h"

namespace lumvarin {

// Which code a prime field's sums and differences of reduced elements run:
// the reducer's own (the 384-bit Barrett and P-521 assembly), the four-limb
// assembly of the 256-bit fields, or the portable limb loops. Each gives the
// same values; only the speed tells them apart, so the choice is a constant
// of the field type that tests can read.
enum class FpSumKernel { kPortable, kFourLimbs, kReducer };

template <unsigned N, class Reducer>
class TFpField final : public IField<N>, public Reducer {
 public:
  using Element = typename IField<N>::Element;
  using Num = TBigNum<N>;
  static constexpr size_t W = Num::kDataWords;
  static constexpr size_t E = W + 1;          // element words
  static constexpr size_t D = 2 * W + 1;      // double-width words

  static constexpr FpSumKernel kSumKernel = requires(const Reducer& r, const uint32_t* x, uint32_t* y) {
    r.AddModWords(x, x, y);
    r.SubModWords(x, x, y);
  } ? FpSumKernel::kReducer : W == 8 ? FpSumKernel::kFourLimbs : FpSumKernel::kPortable;

  explicit TFpField(const Num& modulus) noexcept : Reducer(modulus.words) {}
  explicit TFpField(const uint32_t* modulus) noexcept : Reducer(modulus) {}
  ~TFpField() override = default;

  [[nodiscard]] const uint32_t* GetModulus() const noexcept override { return this->modulus.words; }
  [[nodiscard]] int GetBitLength() const noexcept override { return this->topBit; }

  // The reducer's Reduce (on Num) stays visible beside the field's.
  using Reducer::Reduce;
  void Reduce(const Element& x, Element& c) const noexcept override { this->ReduceWords(x.words, c.words); }

  void MulWord(const Element& a, uint32_t w, Element& c) const noexcept override {
    Num t;
    MulByWord(t.template Prefix<W + 2>(), a.template Prefix<W + 1>(), w);
    this->ReduceWords(t.words, c.words);
  }
  // The product goes to a bare word array: every word of it is written, so
  // clearing a whole number first would only cost time.
  // A reducer with its own fused product and square (the dedicated NIST
  // prime kernels) takes the whole operation.
  void Mul(const Element& a, const Element& b, Element& c) const noexcept override {
    if constexpr (kFusedProducts) {
      this->MulReduceWords(a.words, b.words, c.words);
    } else {
      alignas(16) uint32_t t[D];
      MulProductScan(WordsAt<D>(t), a.template Prefix<E>(), b.template Prefix<E>());
      this->ReduceWords(t, c.words);
    }
  }
  void Sqr(const Element& a, Element& c) const noexcept override {
    if constexpr (kFusedProducts) {
      this->SqrReduceWords(a.words, c.words);
    } else {
      alignas(16) uint32_t t[D];
      SqrProductScan(WordsAt<D>(t), a.template Prefix<E>());
      this->ReduceWords(t, c.words);
    }
  }

  void Double(const Element& a, Element& c) const noexcept override {
    ShiftLeftOne(c.template Prefix<E>(), a.template Prefix<E>());
    ConditionalSubtract(c);
  }
  // c = a 2^k mod n, exact while a 2^k fits the W + 1 words.
  void ShiftLeft(const Element& a, uint32_t k, Element& c) const noexcept override {
    Num t;
    for (size_t i = 0; i < E; ++i) t[i] = a.words[i];
    ShiftLeftBits(t.template Prefix<E>(), k, AsConst<E>(t.template Prefix<E>()));
    this->ReduceWords(t.words, c.words);
  }
  void ShiftRight1(const Element& a, Element& c) const noexcept override {
    ShiftRightOne(c.template Prefix<E>(), a.template Prefix<E>());
  }
  void ShiftRight(const Element& a, uint32_t k, Element& c) const noexcept override {
    ShiftRightBits(c.template Prefix<E>(), k, a.template Prefix<E>());
  }

  void AddWord(const Element& a, uint32_t w, Element& c) const noexcept override {
    Num t;
    t[0] = w;
    AddWords(c.template Prefix<E>(), a.template Prefix<E>(), AsConst<E>(t.template Prefix<E>()));
    ConditionalSubtract(c);
  }
  void Add(const Element& a, const Element& b, Element& c) const noexcept override { AddLimbs(a.words, b.words, c.words); }
  void AddWordInPlace(uint32_t w, Element& a) const noexcept override {
    AddOneWordInPlace(a.template Prefix<E>(), w);
    ConditionalSubtract(a);
  }
  void AddInPlace(const Element& a, Element& b) const noexcept override { AddLimbs(a.words, b.words, b.words); }
  void SubWord(const Element& a, uint32_t w, Element& c) const noexcept override {
    bool single = true;
    for (size_t i = 1; i < E; ++i) single = single && a.words[i] == 0;
    if (single && a.words[0] < w) {  // n - w + a
      Num t;
      t[0] = w;
      SubWords(t.template Prefix<E>(), Modulus(), AsConst<E>(t.template Prefix<E>()));
      AddWords(c.template Prefix<E>(), AsConst<E>(t.template Prefix<E>()), a.template Prefix<E>());
      return;
    }
    if (&a != &c) {
      for (size_t i = 0; i < E; ++i) c.words[i] = a.words[i];
    }
    SubOneWordInPlace(c.template Prefix<E>(), w);
  }
  void Sub(const Element& a, const Element& b, Element& c) const noexcept override { SubLimbs(a.words, b.words, c.words); }
  void SubWordInPlace(uint32_t w, Element& a) const noexcept override { SubWord(a, w, a); }
  // b = b - a mod n.
  void SubInPlace(const Element& a, Element& b) const noexcept override { Sub(b, a, b); }

  // Binary inversion: x1 a = u and x2 a = v (mod n), coefficients halved by
  // adding n (odd) first. Inverse(0) = Inverse(n) = 0.
  void Inverse(const Element& a, Element& c) const noexcept override {
    // A reducer with its own inversion (64-bit limbs over words 0 ... W - 1)
    // takes every value that fits them; the same inverse, and 0 for 0 and n.
    // A value with a set guard word (2n and the like) stays here.
    if constexpr (requires(const Reducer& r) { r.InverseWords(a.words, c.words); }) {
      if (a.words[W] == 0 && this->InverseWords(a.words, c.words)) return;
    }
    Num u, v, x1;
    for (size_t i = 0; i < E; ++i) {
      u[i] = a.words[i];
      v[i] = this->modulus[i];
    }
    for (size_t i = 0; i < E; ++i) c.words[i] = 0;  // x2
    x1[0] = 1;
    const auto su = u.template Prefix<E>(), sv = v.template Prefix<E>();
    const auto sx1 = x1.template Prefix<E>(), sx2 = c.template Prefix<E>();
    auto halve = [&](WordSpan<E> value, WordSpan<E> coefficient) {
      while ((value[0] & 1) == 0) {
        ShiftRightOne(value, AsConst<E>(value));
        if (coefficient[0] & 1) AddWordsInPlace(coefficient, Modulus());
        ShiftRightOne(coefficient, AsConst<E>(coefficient));
      }
    };
    while (!IsZero(su)) {
      halve(su, sx1);
      halve(sv, sx2);
      if (CompareWords(su, sv) >= 0) {
        SubWordsInPlace(su, AsConst<E>(sv));
        SubInPlace(c, x1);
      } else {
        SubWordsInPlace(sv, AsConst<E>(su));
        SubInPlace(x1, c);
      }
    }
  }

  [[nodiscard]] bool Sqrt(const Element& a, Element& c) const noexcept override;

  // Below n, not uniform: each word is two 15-bit draws, so its bits 15 and
  // 31 stay clear. Values cut to the bit length of n are drawn again while
  // they are not below n (at most kRandomDraws times).
  void RandomFromRand(Element& c) const noexcept override {
    for (int draw = 0; draw < kRandomDraws; ++draw) {
      for (size_t i = 0; i < W; ++i) {
        const uint32_t r1 = static_cast<uint32_t>(RuntimeRand());
        const uint32_t r2 = static_cast<uint32_t>(RuntimeRand());
        c.words[i] = (r1 << 16) | r2;
      }
      c.words[W] = 0;
      if (CutBelowModulus(c)) return;
    }
    ConditionalSubtract(c);  // not for secrets: a last value folded once
  }
  // A missing or failing generator, or one that never gives a value below n,
  // is reported and leaves c zero, never a value made of whatever the buffer
  // held.
  [[nodiscard]] Status Random(IRNG* rng, Element& c) const noexcept override {
    constexpr uint32_t kBytes = (N + 7) / 8;
    Status status = rng == nullptr ? kNotInitialised : kEntropyFailed;
    for (int draw = 0; rng != nullptr && draw < kRandomDraws; ++draw) {
      status = rng->Generate(reinterpret_cast<uint8_t*>(c.words), kBytes);
      if (status != kOk) break;
      if (CutBelowModulus(c)) return kOk;
      status = kEntropyFailed;
    }
    for (size_t i = 0; i < E; ++i) c.words[i] = 0;
    return status;
  }

  // n - a through the field's own subtraction: the zero element negates to
  // zero (n - 0 = n is mapped back to 0).
  void Neg(const Element& a, Element& c) const noexcept override {
    if (IsZero(a.template Prefix<E>())) {
      for (size_t i = 0; i < E; ++i) c.words[i] = 0;
      return;
    }
    SubWords(c.template Prefix<E>(), Modulus(), a.template Prefix<E>());
  }
  void NegInPlace(Element& a) const noexcept override { Neg(a, a); }

  // a^0 = 1 for every a (the ordinary convention).
  void PowWord(const Element& a, uint32_t e, Element& c) const noexcept override {
    if (e == 0) return SetOne(c);
    if (e == 1) return Copy(a, c);
    if (e == 2) return this->Sqr(a, c);
    Num base;
    for (size_t i = 0; i < E; ++i) base[i] = a.words[i];
    SetOne(c);
    for (int j = HighestSetBit(e); j >= 0; --j) {
      this->Sqr(c, c);
      if ((e >> j) & 1) this->Mul(c, base, c);
    }
  }
  void Pow(const Element& a, const Element& e, Element& c) const noexcept override {
    const int t = TopBitIndex(e.template Prefix<E>());
    if (t < 0) return SetOne(c);
    if (t == 0) return Copy(a, c);
    Num base;
    for (size_t i = 0; i < E; ++i) base[i] = a.words[i];
    SetOne(c);
    for (int j = t; j >= 0; --j) {
      this->Sqr(c, c);
      if ((e.words[j / 32] >> (j % 32)) & 1) this->Mul(c, base, c);
    }
  }

  // The trace belongs to binary fields.
  [[nodiscard]] bool Trace(const Element&) const noexcept override { return false; }
  void HalfTrace(const Element&, Element&) const noexcept override {}

 private:
  static constexpr bool kFusedProducts = requires(const Reducer& r, const uint32_t* x, uint32_t* y) {
    r.MulReduceWords(x, x, y);
    r.SqrReduceWords(x, y);
  };
  static constexpr int kRandomDraws = 64;
  // The sums and differences of reduced elements run over K 64-bit limbs,
  // words 0 ... 2K - 1 (the guard word inside them for an odd W, zero for
  // reduced values), and correct by a masked add or subtract of n.
  static constexpr size_t K = (W + 1) / 2;

  void LoadModulusLimbs(uint64_t* m) const noexcept { std::memcpy(m, this->modulus.words, 8 * K); }
  static void StoreLimbs(const uint64_t* v, uint32_t* c) noexcept {
    std::memcpy(c, v, 8 * K);
    if constexpr (2 * K == W) c[W] = 0;
  }
  // c := a + b mod n and c := a - b mod n for a, b < n, by kSumKernel: a
  // reducer with its own sums and differences (384-bit Barrett, P-521)
  // takes them, four-limb moduli (the 256-bit fields) run straight
  // assembly, the others the loops over K limbs.
  void AddLimbs(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept {
    if constexpr (kSumKernel == FpSumKernel::kReducer) {
      this->AddModWords(a, b, c);
    } else if constexpr (kSumKernel == FpSumKernel::kFourLimbs) {
      p256::AddMod(a, b, this->modulus.words, c);
    } else {
      AddLimbsPortable(a, b, c);
    }
  }
  void SubLimbs(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept {
    if constexpr (kSumKernel == FpSumKernel::kReducer) {
      this->SubModWords(a, b, c);
    } else if constexpr (kSumKernel == FpSumKernel::kFourLimbs) {
      p256::SubMod(a, b, this->modulus.words, c);
    } else {
      SubLimbsPortable(a, b, c);
    }
  }
  void AddLimbsPortable(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept {
    uint64_t x[K], y[K], m[K], s[K], d[K];
    std::memcpy(x, a, 8 * K);
    std::memcpy(y, b, 8 * K);
    LoadModulusLimbs(m);
    unsigned char carry = 0, borrow = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < K; ++i) {
      unsigned long long t;
      carry = _addcarry_u64(carry, x[i], y[i], &t);
      s[i] = t;
    }
#pragma GCC unroll 16
    for (size_t i = 0; i < K; ++i) {
      unsigned long long t;
      borrow = _subborrow_u64(borrow, s[i], m[i], &t);
      d[i] = t;
    }
    // s >= n when the sum carried out or the subtraction did not borrow.
    const uint64_t take = 0 - static_cast<uint64_t>(carry | (borrow ^ 1));
#pragma GCC unroll 16
    for (size_t i = 0; i < K; ++i) s[i] = (d[i] & take) | (s[i] & ~take);
    StoreLimbs(s, c);
  }
  void SubLimbsPortable(const uint32_t* a, const uint32_t* b, uint32_t* c) const noexcept {
    uint64_t x[K], y[K], m[K], d[K];
    std::memcpy(x, a, 8 * K);
    std::memcpy(y, b, 8 * K);
    LoadModulusLimbs(m);
    unsigned char borrow = 0, carry = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < K; ++i) {
      unsigned long long t;
      borrow = _subborrow_u64(borrow, x[i], y[i], &t);
      d[i] = t;
    }
    const uint64_t mask = 0 - static_cast<uint64_t>(borrow);  // add n back when a < b
#pragma GCC unroll 16
    for (size_t i = 0; i < K; ++i) {
      unsigned long long t;
      carry = _addcarry_u64(carry, d[i], m[i] & mask, &t);
      d[i] = t;
    }
    StoreLimbs(d, c);
  }
  static constexpr int kSqrtDraws = 128;

  ConstWordSpan<E> Modulus() const noexcept { return this->modulus.Single(); }

  // x < 2n: one subtraction brings it into [0, n).
  void ConditionalSubtract(Element& x) const noexcept {
    if (CompareWords(x.template Prefix<E>(), Modulus()) >= 0) SubWordsInPlace(x.template Prefix<E>(), Modulus());
  }
  // Cuts c to the bit length of n; true when it is then below n.
  bool CutBelowModulus(Element& c) const noexcept {
    TruncateAboveBit<N, E>(c.template Prefix<E>(), static_cast<uint32_t>(this->topBit));
    return CompareWords(c.template Prefix<E>(), Modulus()) < 0;
  }
  static void SetOne(Element& c) noexcept {
    c.words[0] = 1;
    for (size_t i = 1; i < E; ++i) c.words[i] = 0;
  }
  static void Copy(const Element& a, Element& c) noexcept {
    for (size_t i = 0; i < E; ++i) c.words[i] = a.words[i];
  }
};

// V = V_k(P, Q) and U = U_k(P, Q) modulo the field's prime for odd k >= 1,
// the Lucas sequences with V_0 = 2, V_1 = P, U_0 = 0, U_1 = 1 and
// X_(j+1) = P X_j - Q X_(j-1): a left-to-right ladder (IEEE 1363-2000 A.2.4)
// carried on for U. V and U must differ from each other and from P, Q and k.
template <unsigned N>
void LucasSequence(const IField<N>& field, const FieldElement<N>& P, const FieldElement<N>& Q,
                   const TBigNum<N>& k, FieldElement<N>& V, FieldElement<N>& U) noexcept {
  constexpr size_t E = TBigNum<N>::kSingleWords;
  // V holds V_j, S holds V_(j+1), u holds U_(j+1); q0 q1 = Q^j. q0 lives in U.
  FieldElement<N>& q0 = U;
  TBigNum<N> S, q1, u, tmp;
  for (size_t i = 0; i < E; ++i) {
    V.words[i] = 0;
    q0.words[i] = 0;
    S[i] = P.words[i];
  }
  V.words[0] = 2;
  q0.words[0] = 1;
  q1[0] = 1;
  u[0] = 1;
  const int bits = TopBitIndex(k.Single()) + 1;
  for (int b = bits; b >= 1; --b) {
    field.Mul(q0, q1, q0);
    if ((k.words[b / 32] >> (b % 32)) & 1) {
      field.Mul(Q, q0, q1);
      field.Mul(u, S, u);
      field.Mul(P, q0, tmp);
      field.Mul(V, S, V);
      field.SubInPlace(tmp, V);
      field.Double(q1, tmp);
      field.Sqr(S, S);
      field.SubInPlace(tmp, S);
    } else {
      for (size_t i = 0; i < E; ++i) q1[i] = q0.words[i];
      field.Mul(u, V, u);
      field.SubInPlace(q0, u);
      field.Mul(P, q0, tmp);
      field.Mul(V, S, S);
      field.SubInPlace(tmp, S);
      field.Double(q0, tmp);
      field.Sqr(V, V);
      field.SubInPlace(tmp, V);
    }
  }
  // Bit 0 of k is 1: (j, j + 1) -> 2j + 1 = k.
  field.Mul(q0, q1, q0);
  field.Mul(u, V, u);
  field.SubInPlace(q0, u);
  field.Mul(P, q0, tmp);
  field.Mul(V, S, V);
  field.SubInPlace(tmp, V);
  for (size_t i = 0; i < E; ++i) U.words[i] = u[i];
}

// Square roots (IEEE 1363-2000 A.2.5 for p = 3 mod 4 and p = 5 mod 8; the
// Lucas-sequence method for p = 1 mod 8). The Jacobi symbol rejects a
// non-residue before any exponentiation and leaves c untouched.
template <unsigned N, class Reducer>
bool TFpField<N, Reducer>::Sqrt(const Element& a, Element& c) const noexcept {
  const auto sa = a.template Prefix<E>();
  if (IsZero(sa) ||
      (a.words[0] == 1 && IsZero(WordsAt<W>(a.words + 1)))) {
    Copy(a, c);
    return true;
  }
  Num A;
  Copy(a, A);
  if (Jacobi<N>(A, this->modulus) == -1) return false;
  auto squares_to_a = [&](const Element& r) {
    Num s;
    this->Sqr(r, s);
    return CompareWords(AsConst<E>(s.template Prefix<E>()), AsConst<E>(A.template Prefix<E>())) == 0;
  };
  const uint32_t p0 = this->modulus[0];
  if ((p0 & 3) == 3) {
    Num e;  // (p + 1)/4
    ShiftRightBits(e.template Prefix<E>(), 2, Modulus());
    AddOneWordInPlace(e.template Prefix<E>(), 1);
    this->Pow(A, e, c);
    return squares_to_a(c);
  }
  if ((p0 & 7) == 5) {
    Num e, d, g, i, tt;  // e = (p - 5)/8
    ShiftRightBits(e.template Prefix<E>(), 3, Modulus());
    this->Double(A, d);
    this->Pow(d, e, g);
    this->Sqr(g, i);
    this->Mul(i, d, i);
    this->Mul(A, g, tt);
    this->SubWord(i, 1, i);
    this->Mul(i, tt, c);
    return squares_to_a(c);
  }
  // p = 1 mod 8: with D = P^2 - 4a a non-residue, U_k(P, a) = 0 and
  // V_k(P, a) / 2 is a root for k = (p + 1)/2.
  Num m1, half, one, euler;
  one[0] = 1;
  SubWords(m1.template Prefix<E>(), Modulus(), AsConst<E>(one.template Prefix<E>()));  // p - 1
  ShiftRightOne(half.template Prefix<E>(), AsConst<E>(m1.template Prefix<E>()));       // (p - 1)/2
  this->Pow(A, half, euler);
  if (CompareWords(AsConst<E>(euler.template Prefix<E>()), AsConst<E>(one.template Prefix<E>())) != 0) {
    return false;  // only for an unreduced a, which the symbol does not judge
  }
  Num k, F;
  for (size_t j = 0; j < E; ++j) k[j] = this->modulus[j];
  AddOneWordInPlace(k.template Prefix<E>(), 1);
  ShiftRightOne(k.template Prefix<E>(), AsConst<E>(k.template Prefix<E>()));
  this->ShiftLeft(A, 2, F);
  // Each draw passes with probability about 1/2 for a prime p, so the bound
  // is never reached there; it ends the search on a generator that keeps
  // giving the same values (or a modulus that is not prime) with "no root".
  for (int draw = 0; draw < kSqrtDraws; ++draw) {
    Num P, Dv, L;
    this->RandomFromRand(P);
    this->Sqr(P, Dv);
    this->SubInPlace(F, Dv);
    this->Pow(Dv, half, L);
    if (CompareWords(AsConst<E>(L.template Prefix<E>()), AsConst<E>(m1.template Prefix<E>())) != 0) continue;
    Num V, U;
    LucasSequence<N>(*this, P, A, k, V, U);
    if (IsZero(U.template Prefix<E>())) {
      if (V[0] & 1) AddWordsInPlace(V.template Prefix<E>(), Modulus());
      ShiftRightOne(c.template Prefix<E>(), AsConst<E>(V.template Prefix<E>()));
      return true;
    }
    if (CompareWords(AsConst<E>(U.template Prefix<E>()), AsConst<E>(one.template Prefix<E>())) == 0 ||
        CompareWords(AsConst<E>(U.template Prefix<E>()), AsConst<E>(m1.template Prefix<E>())) == 0) {
      continue;
    }
    for (size_t j = 0; j < E; ++j) c.words[j] = 0;
    return false;
  }
  return false;
}

template <unsigned N>
using TFpFieldBarrett = TFpField<N, TBarrettReducer<N, TBigNum<N>>>;

// Builds a Barrett prime field in one allocation with its shared count; null
// when memory runs out.
template <unsigned N>
[[nodiscard]] std::shared_ptr<IField<N>> MakeFpField(const TBigNum<N>& modulus) noexcept {
  try {
    return std::make_shared<TFpFieldBarrett<N>>(modulus);
  } catch (...) {
    return nullptr;
  }
}

template <unsigned N>
using TFpFieldMersenne = TFpField<N, TMersenneReducer<N, 0>>;

// The coordinate field of a FIPS 186-3 prime curve (N = 192, 224, 256, 384,
// 521) in the word-sum reduction form; null when memory runs out.
template <unsigned N>
[[nodiscard]] std::shared_ptr<IField<N>> MakeMersenneFpField(const TBigNum<N>& prime) noexcept {
  try {
    return std::make_shared<TFpFieldMersenne<N>>(prime);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace lumvarin
