// GF(2^m) in polynomial basis: the binary field of the DSTU 4145 curves
// (k = 0) and of the FIPS 186-3 B-curves (k = 1).
//
// Two classes per field, chosen once when the field is built: over
// TBigPoly<m> the products are formed in software (window tables on 64-bit
// limbs), over TBigPolyCLMul<m> with the carry-less multiply instruction and
// squares with the byte shuffle. Both give the same words for the same
// inputs; every other operation is shared.
//
// Element words (TF2mSizes): bits 0 .. m-1 in words 0 .. s-1, everything
// above zero. Additions run over the W+1 words of whole lanes, products and
// squares leave words 0 .. W of the output written by the reducer.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "crypto/core/status.h"
#include "crypto/field/gf2m_soft.h"
#include "crypto/field/ifield.h"
#include "crypto/field/poly_reducer.h"
#include "crypto/mp/number.h"

namespace lumvarin {

// Loops of the binary curves run as one call into the field, so that their
// steps run without a call per operation: the x-only Montgomery ladder of
// y^2 + xy = x^3 + a x^2 + b and a fixed-time inversion. A binary field
// object offers them beside IField (reach them by a cross cast from the
// curve's field).
template <unsigned m>
class IF2mCurveKernels {
 public:
  // On entry (x1, z1) and (x2, z2) are the projective x-coordinates of jP and
  // (j + 1)P, x = x(P). For each bit i = top - 1 .. 0 of k (32-bit words, low
  // first): when the bit is set, (x1, z1) <- jP + (j + 1)P and (x2, z2) <-
  // 2 (j + 1)P, when it is clear, (x2, z2) <- jP + (j + 1)P and (x1, z1) <- 2 jP.
  // sqrt_b is the square root of the curve's b. Which pair is added or
  // doubled does not show in the memory accesses or the branches.
  virtual void LadderSteps(const uint32_t* x, const uint32_t* sqrt_b, const uint32_t* k, int top, uint32_t* x1,
                           uint32_t* z1, uint32_t* x2, uint32_t* z2) const noexcept = 0;
  // c = 1 / a (0 for a = 0) as a^(2^m - 2), by a fixed chain of squares and
  // products: its time does not depend on a. Words 0 .. W of c are written;
  // c may be a.
  virtual void InverseFixedTime(const uint32_t* a, uint32_t* c) const noexcept = 0;

 protected:
  ~IF2mCurveKernels() = default;
};

// López–Dahab point steps of the binary curves in one call each, with the
// coordinates in registers from the first product to the last: only the
// carry-less class has them (reach them by a cross cast from the curve's
// field). Both take the same operations and memory accesses for every
// input, and their outputs may be their inputs. a_mask is all ones for the
// curve coefficient a = 1, zero for a = 0; b is the curve's b.
template <unsigned m>
class IF2mPointKernels {
 public:
  // (x3, y3, z3) := (x1, y1, z1) + (x2, y2, 1). Returns all ones when
  // x1 + x2 z1 = 0 (equal abscissas: the sum is then a doubling or infinity
  // and the stored point is of no use), else zero.
  virtual uint32_t AddMixed(const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* x2,
                            const uint32_t* y2, uint32_t a_mask, uint32_t* x3, uint32_t* y3,
                            uint32_t* z3) const noexcept = 0;
  // (x3, y3, z3) := 2 (x1, y1, z1); z1 = 0 gives z3 = 0.
  // Not named Double: the field classes that carry these kernels have a
  // Double of their own (the field element's), which it would hide.
  virtual void DoublePoint(const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* b,
                           uint32_t a_mask, uint32_t* x3, uint32_t* y3, uint32_t* z3) const noexcept = 0;

 protected:
  ~IF2mPointKernels() = default;
};

// Which compiled form of the carry-less kernels a processor runs: the
// 128-bit forms, the ladder on 256-bit instructions, or that and every
// kernel in the EVEX encoding. Asked once per field object.
enum class F2mKernelForm : uint8_t { kVex, kWide, kEvex };
[[nodiscard]] F2mKernelForm F2mCarrylessKernelForm() noexcept;

namespace gf2m {

// The product and square routines of one class. The carry-less forms are
// compiled for their instructions; each runs the product and the reduction
// in one body.
template <unsigned m, int k, class Poly>
struct TF2mMulOps;

template <unsigned m, int k>
struct TF2mMulOps<m, k, TBigPoly<m>> {
  using Sizes = TF2mSizes<m>;
  using Reducer = TPolynomialReducer<m, k>;

  static void Mul(const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
    alignas(16) uint32_t t[Sizes::kBlockWords] = {};
    MulPoly<Sizes::n>(t, a, b);
    Reducer::ReduceWords(t, c);
  }
  static void MulWord(const uint32_t* a, uint32_t w, uint32_t* c) noexcept {
    alignas(16) uint32_t t[Sizes::kBlockWords] = {};
    MulPolyByWord<Sizes::n>(t, a, w);
    Reducer::ReduceWords(t, c);
  }
  static void Sqr(const uint32_t* a, uint32_t* c) noexcept {
    alignas(16) uint32_t t[Sizes::kBlockWords] = {};
    SqrPoly<Sizes::s>(t, a);
    Reducer::ReduceWords(t, c);
  }
  static void Ladder(const uint32_t* x, const uint32_t* sqrt_b, const uint32_t* k_words, int top, uint32_t* x1,
                     uint32_t* z1, uint32_t* x2, uint32_t* z2) noexcept;
  static void InverseFixedTime(const uint32_t* a, uint32_t* c) noexcept;
};

template <unsigned m, int k>
struct TF2mMulOps<m, k, TBigPolyCLMul<m>> {
  using Sizes = TF2mSizes<m>;
  using Reducer = TPolynomialReducer<m, k>;

  static void Mul(const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept;
  static void MulWord(const uint32_t* a, uint32_t w, uint32_t* c) noexcept;
  static void Sqr(const uint32_t* a, uint32_t* c) noexcept;
  static void Ladder(const uint32_t* x, const uint32_t* sqrt_b, const uint32_t* k_words, int top, uint32_t* x1,
                     uint32_t* z1, uint32_t* x2, uint32_t* z2) noexcept;
  // The same steps with the 256-bit instructions (two products per
  // instruction): only where F2mWideCarrylessAvailable() holds.
  static void LadderWide(const uint32_t* x, const uint32_t* sqrt_b, const uint32_t* k_words, int top,
                         uint32_t* x1, uint32_t* z1, uint32_t* x2, uint32_t* z2) noexcept;
  static void InverseFixedTime(const uint32_t* a, uint32_t* c) noexcept;
  static uint32_t AddMixed(const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* x2,
                           const uint32_t* y2, uint32_t a_mask, uint32_t* x3, uint32_t* y3, uint32_t* z3) noexcept;
  static void Double(const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* b,
                     uint32_t a_mask, uint32_t* x3, uint32_t* y3, uint32_t* z3) noexcept;
  // LadderWide, InverseFixedTime, AddMixed (its independent products paired
  // on 256-bit instructions) and Double compiled for the EVEX encoding
  // (AVX-512VL), with the same words out and the same operations for every
  // input: only where F2mCarrylessKernelForm() is kEvex.
  static void LadderEvex(const uint32_t* x, const uint32_t* sqrt_b, const uint32_t* k_words, int top,
                         uint32_t* x1, uint32_t* z1, uint32_t* x2, uint32_t* z2) noexcept;
  static void InverseFixedTimeEvex(const uint32_t* a, uint32_t* c) noexcept;
  static uint32_t AddMixedEvex(const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* x2,
                               const uint32_t* y2, uint32_t a_mask, uint32_t* x3, uint32_t* y3,
                               uint32_t* z3) noexcept;
  static void DoubleEvex(const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* b,
                         uint32_t a_mask, uint32_t* x3, uint32_t* y3, uint32_t* z3) noexcept;
};

// The point kernels where the class has them: none in software, the
// carry-less routines otherwise.
template <unsigned m, int k, class Poly>
struct TPointKernels {};

template <unsigned m, int k>
struct TPointKernels<m, k, TBigPolyCLMul<m>> : IF2mPointKernels<m> {
  using Ops = TF2mMulOps<m, k, TBigPolyCLMul<m>>;
  uint32_t AddMixed(const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* x2,
                    const uint32_t* y2, uint32_t a_mask, uint32_t* x3, uint32_t* y3,
                    uint32_t* z3) const noexcept final {
    if (form_ == F2mKernelForm::kEvex) return Ops::AddMixedEvex(x1, y1, z1, x2, y2, a_mask, x3, y3, z3);
    return Ops::AddMixed(x1, y1, z1, x2, y2, a_mask, x3, y3, z3);
  }
  void DoublePoint(const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* b,
                   uint32_t a_mask, uint32_t* x3, uint32_t* y3, uint32_t* z3) const noexcept final {
    if (form_ == F2mKernelForm::kEvex) {
      Ops::DoubleEvex(x1, y1, z1, b, a_mask, x3, y3, z3);
    } else {
      Ops::Double(x1, y1, z1, b, a_mask, x3, y3, z3);
    }
  }

 protected:
  TPointKernels() noexcept : form_(F2mCarrylessKernelForm()) {}
  ~TPointKernels() = default;

  // The kernels' compiled form (decided once, here).
  const F2mKernelForm form_;
};

}  // namespace gf2m

// True when the carry-less class's ladder can pair its products in 256-bit
// registers: the carry-less class runs (F2mCarrylessAvailable) and VPCLMULQDQ
// and AVX2 are present with the YMM state saved by the system. Asked once
// per field object.
[[nodiscard]] bool F2mWideCarrylessAvailable() noexcept;

template <unsigned m, class Reducer, class Poly>
class TF2mField;

template <unsigned m, int k, class Poly>
class TF2mField<m, TPolynomialReducer<m, k>, Poly> final : public IField<m>,
                                                           public TPolynomialReducer<m, k>,
                                                           public IF2mCurveKernels<m>,
                                                           public gf2m::TPointKernels<m, k, Poly> {
  static_assert(std::is_same_v<Poly, TBigPoly<m>> || std::is_same_v<Poly, TBigPolyCLMul<m>>);

 public:
  using Element = typename IField<m>::Element;
  using Sizes = TF2mSizes<m>;
  using Base = TPolynomialReducer<m, k>;
  using Ops = gf2m::TF2mMulOps<m, k, Poly>;
  static constexpr size_t s = Sizes::s;
  static constexpr size_t W = Sizes::W;
  static constexpr bool kCarryless = std::is_same_v<Poly, TBigPolyCLMul<m>>;

  explicit TF2mField(const TBigPoly<m>& f) noexcept : Base(f) {}
  explicit TF2mField(const uint32_t* f) noexcept : Base(f) {}
  ~TF2mField() override = default;

  [[nodiscard]] const uint32_t* GetModulus() const noexcept override { return this->polynomial.words; }
  [[nodiscard]] int GetBitLength() const noexcept override { return this->degree; }

  // The reducer's Reduce (on TBigPoly<m>) stays visible beside the field's.
  using Base::Reduce;
  void Reduce(const Element& x, Element& c) const noexcept override { Base::ReduceWords(x.words, c.words); }
  void MulWord(const Element& a, uint32_t w, Element& c) const noexcept override {
    Ops::MulWord(a.words, w, c.words);
  }
  void Mul(const Element& a, const Element& b, Element& c) const noexcept override {
    Ops::Mul(a.words, b.words, c.words);
  }
  void Sqr(const Element& a, Element& c) const noexcept override { Ops::Sqr(a.words, c.words); }
  void LadderSteps(const uint32_t* x, const uint32_t* sqrt_b, const uint32_t* k_words, int top, uint32_t* x1,
                   uint32_t* z1, uint32_t* x2, uint32_t* z2) const noexcept override {
    if constexpr (kCarryless) {
      if (this->form_ == F2mKernelForm::kEvex) {
        Ops::LadderEvex(x, sqrt_b, k_words, top, x1, z1, x2, z2);
        return;
      }
      if (this->form_ == F2mKernelForm::kWide) {
        Ops::LadderWide(x, sqrt_b, k_words, top, x1, z1, x2, z2);
        return;
      }
    }
    Ops::Ladder(x, sqrt_b, k_words, top, x1, z1, x2, z2);
  }
  void InverseFixedTime(const uint32_t* a, uint32_t* c) const noexcept override {
    if constexpr (kCarryless) {
      if (this->form_ == F2mKernelForm::kEvex) {
        Ops::InverseFixedTimeEvex(a, c);
        return;
      }
    }
    Ops::InverseFixedTime(a, c);
  }

  void Double(const Element& a, Element& c) const noexcept override;
  void ShiftLeft(const Element& a, uint32_t k_bits, Element& c) const noexcept override;
  void ShiftRight1(const Element& a, Element& c) const noexcept override;
  void ShiftRight(const Element& a, uint32_t k_bits, Element& c) const noexcept override;

  void AddWord(const Element& a, uint32_t w, Element& c) const noexcept override;
  void Add(const Element& a, const Element& b, Element& c) const noexcept override {
    XorWords(c.words, a.words, b.words);
  }
  void AddWordInPlace(uint32_t w, Element& a) const noexcept override { a.words[0] ^= w; }
  void AddInPlace(const Element& a, Element& b) const noexcept override {
    XorWords(b.words, b.words, a.words);
  }
  // Subtraction is addition in characteristic 2.
  void SubWord(const Element& a, uint32_t w, Element& c) const noexcept override { AddWord(a, w, c); }
  void Sub(const Element& a, const Element& b, Element& c) const noexcept override { Add(a, b, c); }
  void SubWordInPlace(uint32_t w, Element& a) const noexcept override { AddWordInPlace(w, a); }
  void SubInPlace(const Element& a, Element& b) const noexcept override { AddInPlace(a, b); }

  // The inverse of zero does not exist; it comes out as 1.
  void Inverse(const Element& a, Element& c) const noexcept override;
  // The unique square root a^(2^(m-1)); always true.
  [[nodiscard]] bool Sqrt(const Element& a, Element& c) const noexcept override;

  void RandomFromRand(Element& c) const noexcept override;
  [[nodiscard]] Status Random(IRNG* rng, Element& c) const noexcept override;

  void Neg(const Element& a, Element& c) const noexcept override;
  void NegInPlace(Element&) const noexcept override {}

  // a^0 is 1 for every a, 0 included.
  void PowWord(const Element& a, uint32_t e, Element& c) const noexcept override;
  void Pow(const Element& a, const Element& e, Element& c) const noexcept override;

  [[nodiscard]] bool Trace(const Element& a) const noexcept override;
  // H(a) = sum of a^(4^i), i = 0 .. (m-1)/2; writes the whole block of c.
  void HalfTrace(const Element& a, Element& c) const noexcept override;

 private:
  // c = a XOR b over the W+1 addition words: whole lanes, then the last
  // word. Each lane is read before it is written, so c may be a or b.
  static void XorWords(uint32_t* c, const uint32_t* a, const uint32_t* b) noexcept {
    for (size_t j = 0; j < W / 4; ++j) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * j));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 4 * j), _mm_xor_si128(x, y));
    }
    c[W] = a[W] ^ b[W];
  }
  // c = 1 over words 0 .. W.
  static void SetOne(uint32_t* c) noexcept {
    c[0] = 1;
    for (size_t i = 1; i <= W; ++i) c[i] = 0;
  }
  // Words 0 .. s of c from a, words s+1 .. 2W zero.
  static void CopyElement(const uint32_t* a, uint32_t* c) noexcept {
    for (size_t i = 0; i <= s; ++i) c[i] = a[i];
    for (size_t i = s + 1; i <= 2 * W; ++i) c[i] = 0;
  }
};

// SolveQuadratic: z^2 + z = c in a binary field of odd degree.
template <unsigned m>
class TQuadraticSolver {
 public:
  using Element = FieldElement<m>;

  explicit TQuadraticSolver(const IField<m>* field) noexcept : field_(field) {}

  // When Tr(c) = 0 writes the root H(c) into z and returns true (the other
  // root is z + 1); otherwise returns false with z untouched. z must not be c.
  [[nodiscard]] bool SolveQuadratic(const Element& c, Element& z) const noexcept;

 private:
  const IField<m>* field_;
};

// The two classes of a field.
template <unsigned m, int k>
using TF2mFieldSoft = TF2mField<m, TPolynomialReducer<m, k>, TBigPoly<m>>;
template <unsigned m, int k>
using TF2mFieldClmul = TF2mField<m, TPolynomialReducer<m, k>, TBigPolyCLMul<m>>;

// Builds the field in one allocation with its shared count: the carry-less
// class when `carryless` is set (the caller's processor test), else the
// software class. Null when memory runs out.
template <unsigned m, int k>
[[nodiscard]] std::shared_ptr<IField<m>> MakeF2mField(const TBigPoly<m>& f, bool carryless) noexcept;

// True when this processor runs the carry-less class: the carry-less
// multiply, the byte shuffle and the VEX encoding its kernels are compiled
// for are all present.
[[nodiscard]] bool F2mCarrylessAvailable() noexcept;

// Every field the library builds (crypto/mp/sizes.h), declared here and
// instantiated once.
#define LUMVARIN_F2M_EXTERN(M, K)                                              \
  extern template class TF2mField<M, TPolynomialReducer<M, K>, TBigPoly<M>>;     \
  extern template class TF2mField<M, TPolynomialReducer<M, K>, TBigPolyCLMul<M>>; \
  extern template std::shared_ptr<IField<M>> MakeF2mField<M, K>(const TBigPoly<M>&, bool) noexcept;
LUMVARIN_BINARY_FIELDS(LUMVARIN_F2M_EXTERN)
#undef LUMVARIN_F2M_EXTERN

#define LUMVARIN_F2M_SOLVER_EXTERN(M) extern template class TQuadraticSolver<M>;
LUMVARIN_BINARY_DEGREES(LUMVARIN_F2M_SOLVER_EXTERN)
#undef LUMVARIN_F2M_SOLVER_EXTERN

}  // namespace lumvarin
