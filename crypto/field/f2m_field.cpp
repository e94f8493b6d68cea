#include "crypto/field/f2m_field.h"

#include <cstring>
#include <new>

#include "crypto/core/bits.h"
#include "crypto/core/cpu_features.h"
#include "crypto/core/make_shared.h"
#include "crypto/core/runtime_rand.h"
#include "crypto/core/wipe.h"
#include "crypto/field/gf2m_clmul.h"
#include "crypto/field/gf2m_vpclmul.h"
#include "crypto/mp/shift.h"
#include "crypto/rng/irng.h"

namespace lumvarin {

namespace gf2m {

// The carry-less class keeps the double-width value in registers from the
// product to the reduction; only the reduced lanes go to memory, as whole
// lanes. Its reduction is the lane form of the reducer's for the same
// polynomial.
template <unsigned m, int k>
using LaneReducer = typename TLaneReductionOf<m, typename TF2mPolynomial<m, k>::Exponents>::type;

template <unsigned m, int k>
LUMVARIN_CLMUL_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::Mul(const uint32_t* a, const uint32_t* b,
                                                                 uint32_t* c) noexcept {
  constexpr size_t L = Sizes::W / 4;
  using R = LaneReducer<m, k>;
  if constexpr (m % 128 == 1) {
    // The product reads one bit of the top limb: bits above m in an operand
    // are folded first, so that such operands reduce as with the full limb.
    R::Run(MulElementLanes<m>(R::Canonical(LoadLanes<L>(a)), R::Canonical(LoadLanes<L>(b))), c);
  } else {
    R::Run(MulElementLanes<m>(LoadLanes<L>(a), LoadLanes<L>(b)), c);
  }
}

// The word as a full operand: the scheme of the size runs unchanged.
template <unsigned m, int k>
LUMVARIN_CLMUL_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::MulWord(const uint32_t* a, uint32_t w,
                                                                     uint32_t* c) noexcept {
  alignas(16) uint32_t u[Sizes::kBlockWords] = {};
  u[0] = w;
  LaneReducer<m, k>::Run(MulLanes<Sizes::n>(a, u), c);
}

template <unsigned m, int k>
LUMVARIN_CLMUL_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::Sqr(const uint32_t* a, uint32_t* c) noexcept {
  LaneReducer<m, k>::Run(SqrLanes<Sizes::W / 4>(a), c);
}

template <unsigned m, int k>
LUMVARIN_CLMUL_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::Ladder(const uint32_t* x, const uint32_t* sqrt_b,
                                                                    const uint32_t* k_words, int top,
                                                                    uint32_t* x1, uint32_t* z1, uint32_t* x2,
                                                                    uint32_t* z2) noexcept {
  LadderLanes<m, LaneReducer<m, k>>(x, sqrt_b, k_words, top, x1, z1, x2, z2);
}

template <unsigned m, int k>
using WideLaneReducer = typename wide::TLaneReductionOf<m, typename TF2mPolynomial<m, k>::Exponents>::type;

template <unsigned m, int k>
LUMVARIN_VPCLMUL_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::LadderWide(const uint32_t* x,
                                                                          const uint32_t* sqrt_b,
                                                                          const uint32_t* k_words, int top,
                                                                          uint32_t* x1, uint32_t* z1,
                                                                          uint32_t* x2, uint32_t* z2) noexcept {
  wide::LadderPairs<m, LaneReducer<m, k>, WideLaneReducer<m, k>>(x, sqrt_b, k_words, top, x1, z1, x2, z2);
}

template <unsigned m, int k>
LUMVARIN_CLMUL_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::InverseFixedTime(const uint32_t* a,
                                                                              uint32_t* c) noexcept {
  using R = LaneReducer<m, k>;
  constexpr size_t L = Sizes::W / 4;
  StoreElement<L>(c, InverseLanes<m, R>(R::Canonical(LoadLanes<L>(a))));
}

template <unsigned m, int k>
LUMVARIN_CLMUL_TARGET uint32_t TF2mMulOps<m, k, TBigPolyCLMul<m>>::AddMixed(
    const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* x2, const uint32_t* y2,
    uint32_t a_mask, uint32_t* x3, uint32_t* y3, uint32_t* z3) noexcept {
  return AddMixedLanes<m, LaneReducer<m, k>>(x1, y1, z1, x2, y2, a_mask, x3, y3, z3);
}

template <unsigned m, int k>
LUMVARIN_CLMUL_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::Double(const uint32_t* x1, const uint32_t* y1,
                                                                    const uint32_t* z1, const uint32_t* b,
                                                                    uint32_t a_mask, uint32_t* x3,
                                                                    uint32_t* y3, uint32_t* z3) noexcept {
  DoubleLanes<m, LaneReducer<m, k>>(x1, y1, z1, b, a_mask, x3, y3, z3);
}

// The EVEX forms: the same bodies compiled for AVX-512VL, the point sum with
// its products paired on 256-bit instructions.
template <unsigned m, int k>
LUMVARIN_EVEX_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::LadderEvex(const uint32_t* x,
                                                                       const uint32_t* sqrt_b,
                                                                       const uint32_t* k_words, int top,
                                                                       uint32_t* x1, uint32_t* z1,
                                                                       uint32_t* x2, uint32_t* z2) noexcept {
  wide::LadderPairs<m, LaneReducer<m, k>, WideLaneReducer<m, k>>(x, sqrt_b, k_words, top, x1, z1, x2, z2);
}

template <unsigned m, int k>
LUMVARIN_EVEX_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::InverseFixedTimeEvex(const uint32_t* a,
                                                                                 uint32_t* c) noexcept {
  using R = LaneReducer<m, k>;
  constexpr size_t L = Sizes::W / 4;
  StoreElement<L>(c, InverseLanes<m, R>(R::Canonical(LoadLanes<L>(a))));
}

template <unsigned m, int k>
LUMVARIN_EVEX_TARGET uint32_t TF2mMulOps<m, k, TBigPolyCLMul<m>>::AddMixedEvex(
    const uint32_t* x1, const uint32_t* y1, const uint32_t* z1, const uint32_t* x2, const uint32_t* y2,
    uint32_t a_mask, uint32_t* x3, uint32_t* y3, uint32_t* z3) noexcept {
  return wide::AddMixedPairs<m, LaneReducer<m, k>, WideLaneReducer<m, k>>(x1, y1, z1, x2, y2, a_mask, x3, y3, z3);
}

template <unsigned m, int k>
LUMVARIN_EVEX_TARGET void TF2mMulOps<m, k, TBigPolyCLMul<m>>::DoubleEvex(const uint32_t* x1, const uint32_t* y1,
                                                                       const uint32_t* z1, const uint32_t* b,
                                                                       uint32_t a_mask, uint32_t* x3,
                                                                       uint32_t* y3, uint32_t* z3) noexcept {
  DoubleLanes<m, LaneReducer<m, k>>(x1, y1, z1, b, a_mask, x3, y3, z3);
}

// The same chain through the word routines.
template <unsigned m, int k>
void TF2mMulOps<m, k, TBigPoly<m>>::InverseFixedTime(const uint32_t* a, uint32_t* c) noexcept {
  constexpr unsigned e = m - 1;
  alignas(16) uint32_t x[Sizes::kBlockWords] = {}, beta[Sizes::kBlockWords] = {}, t[Sizes::kBlockWords] = {};
  for (size_t j = 0; j <= Sizes::W; ++j) x[j] = beta[j] = a[j];  // a may be c
  unsigned kk = 1;
  for (int i = HighestSetBit(e) - 1; i >= 0; --i) {
    for (size_t j = 0; j <= Sizes::W; ++j) t[j] = beta[j];
    for (unsigned j = 0; j < kk; ++j) Sqr(t, t);
    Mul(t, beta, beta);
    kk *= 2;
    if ((e >> i) & 1u) {
      Sqr(beta, beta);
      Mul(beta, x, beta);
      kk += 1;
    }
  }
  Sqr(beta, c);
  Wipe(x, sizeof x);
  Wipe(beta, sizeof beta);
  Wipe(t, sizeof t);
}

// The same steps through the word routines. The pairs are exchanged by
// masks over all their words.
template <unsigned m, int k>
void TF2mMulOps<m, k, TBigPoly<m>>::Ladder(const uint32_t* x, const uint32_t* sqrt_b, const uint32_t* k_words,
                                          int top, uint32_t* x1, uint32_t* z1, uint32_t* x2,
                                          uint32_t* z2) noexcept {
  constexpr size_t W = Sizes::W;
  auto swap = [](uint32_t mask, uint32_t* u, uint32_t* v) noexcept {
    for (size_t j = 0; j <= W; ++j) {
      const uint32_t d = (u[j] ^ v[j]) & mask;
      u[j] ^= d;
      v[j] ^= d;
    }
  };
  alignas(16) uint32_t u[Sizes::kBlockWords] = {}, v[Sizes::kBlockWords] = {}, xs[Sizes::kBlockWords] = {},
                       zs[Sizes::kBlockWords] = {};
  uint32_t swapped = 0;
  for (int i = top - 1; i >= 0; --i) {
    const uint32_t want = ((k_words[i >> 5] >> (i & 31)) & 1u) ^ 1u;
    const uint32_t mask = 0u - (want ^ swapped);
    swapped = want;
    swap(mask, x1, x2);
    swap(mask, z1, z2);
    Mul(x1, z2, u);
    Mul(x2, z1, v);
    Sqr(x2, xs);
    Sqr(z2, zs);
    for (size_t j = 0; j <= W; ++j) z1[j] = u[j] ^ v[j];
    Sqr(z1, z1);
    Mul(u, v, u);
    Mul(x, z1, x1);
    for (size_t j = 0; j <= W; ++j) x1[j] ^= u[j];
    Mul(xs, zs, z2);
    Mul(sqrt_b, zs, zs);
    for (size_t j = 0; j <= W; ++j) x2[j] = xs[j] ^ zs[j];
    Sqr(x2, x2);
  }
  swap(0u - swapped, x1, x2);
  swap(0u - swapped, z1, z2);
  Wipe(u, sizeof u);
  Wipe(v, sizeof v);
  Wipe(xs, sizeof xs);
  Wipe(zs, sizeof zs);
}

}  // namespace gf2m


// c = a * x: shift, then fold bit m back with the polynomial's low terms
// (selected by a mask, not a branch).
template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::Double(const Element& a, Element& c) const noexcept {
  ShiftLeftOne<s + 1>(WordsAt<s + 1>(c.words), WordsAt<s + 1>(a.words));
  const uint32_t mask = 0u - ((c.words[m / 32] >> (m % 32)) & 1u);
  for (size_t i = 0; i <= W; ++i) c.words[i] ^= this->polynomial.words[i] & mask;
}

// c = a * x^k mod f for k < m, through a double-width temporary.
template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::ShiftLeft(const Element& a, uint32_t k_bits,
                                                            Element& c) const noexcept {
  TBigPoly<m> t;
  for (size_t i = 0; i <= W; ++i) t.words[i] = a.words[i];
  ShiftLeftBits<Sizes::kValueWords>(WordsAt<Sizes::kValueWords>(t.words), k_bits,
                                    WordsAt<Sizes::kValueWords>(t.words));
  Base::ReduceWords(t.words, c.words);
}

template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::ShiftRight1(const Element& a, Element& c) const noexcept {
  ShiftRightOne<s + 1>(WordsAt<s + 1>(c.words), WordsAt<s + 1>(a.words));
}

template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::ShiftRight(const Element& a, uint32_t k_bits,
                                                             Element& c) const noexcept {
  ShiftRightBits<s + 1>(WordsAt<s + 1>(c.words), k_bits, WordsAt<s + 1>(a.words));
}

template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::AddWord(const Element& a, uint32_t w,
                                                          Element& c) const noexcept {
  CopyElement(a.words, c.words);
  c.words[0] ^= w;
}

inline constexpr unsigned kChainInverseMaxBits = 400;

// The carry-less class raises to 2^m - 2 below kChainInverseMaxBits: its
// squares are a few instructions each, so the fixed chain wins where m is
// small (measured, bench_field: 2.7 us against Euclid's 4.5 us at m = 257,
// 8.3 us for both at m = 431, whose 430 squares run one after the other).
// Otherwise the field runs extended Euclid on degrees over GF(2)[x], on
// 64-bit limbs: the invariants a*g1 = u and a*g2 = v (mod f) hold while the
// degrees fall; the roles of (u, g1) and (v, g2) are swapped by pointer. u, v
// have degree <= m, g1, g2 below m, so L limbs hold them all.
template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::Inverse(const Element& a, Element& c) const noexcept {
  if constexpr (kCarryless && m < kChainInverseMaxBits) {
    TF2mField::InverseFixedTime(a.words, c.words);  // the form this processor runs
    uint32_t any = 0;
    for (size_t i = 0; i < W; ++i) any |= c.words[i];
    c.words[0] |= any == 0 ? 1u : 0u;  // only zero has no inverse
    for (size_t i = W + 1; i <= 2 * W; ++i) c.words[i] = 0;
    return;
  }
  constexpr size_t L = m / 64 + 1;
  uint64_t buf[4][L] = {};
  std::memcpy(buf[0], a.words, 4 * s);
  std::memcpy(buf[1], this->polynomial.words, 4 * s);
  buf[2][0] = 1;
  uint64_t* u = buf[0];
  uint64_t* v = buf[1];
  uint64_t* g1 = buf[2];
  uint64_t* g2 = buf[3];

  auto degree_of = [](const uint64_t* p, int from) noexcept {
    for (int i = from / 64; i >= 0; --i) {
      if (p[i] != 0) return 64 * i + 63 - __builtin_clzll(p[i]);
    }
    return -1;
  };
  // p ^= q * x^j (j >= 0); the bits pushed past limb L-1 are zero.
  auto add_shifted = [](uint64_t* p, const uint64_t* q, int j) noexcept {
    const size_t wq = static_cast<size_t>(j) / 64;
    const unsigned r = static_cast<unsigned>(j) % 64;
    if (r == 0) {
      for (size_t i = wq; i < L; ++i) p[i] ^= q[i - wq];
    } else {
      p[wq] ^= q[0] << r;
      for (size_t i = wq + 1; i < L; ++i) p[i] ^= (q[i - wq] << r) | (q[i - wq - 1] >> (64 - r));
    }
  };

  int du = degree_of(u, 64 * L - 1);
  int dv = this->degree;
  while (du > 0) {
    if (du < dv) {
      std::swap(u, v);
      std::swap(g1, g2);
      std::swap(du, dv);
    }
    const int j = du - dv;
    add_shifted(u, v, j);
    add_shifted(g1, g2, j);
    du = degree_of(u, du);
  }
  std::memcpy(c.words, g1, 4 * s);
  for (size_t i = s; i <= 2 * W; ++i) c.words[i] = 0;
}

template <unsigned m, int k, class Poly>
bool TF2mField<m, TPolynomialReducer<m, k>, Poly>::Sqrt(const Element& a, Element& c) const noexcept {
  bool zero = true;
  for (size_t i = 0; i < s; ++i) zero &= a.words[i] == 0;
  CopyElement(a.words, c.words);
  if (zero) return true;
  for (int i = 1; i < this->degree; ++i) Ops::Sqr(c.words, c.words);
  return true;
}

template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::RandomFromRand(Element& c) const noexcept {
  for (size_t i = 0; i < s; ++i) {
    const uint32_t r1 = static_cast<uint32_t>(RuntimeRand());
    const uint32_t r2 = static_cast<uint32_t>(RuntimeRand());
    c.words[i] = (r1 << 16) | r2;
  }
  TruncateAboveBit<m, s + 1>(WordsAt<s + 1>(c.words), m - 1);
}

// The generator writes straight into c, so no copy of the random bits is
// left behind; on any failure c is cleared instead of keeping what the
// generator may have written.
template <unsigned m, int k, class Poly>
Status TF2mField<m, TPolynomialReducer<m, k>, Poly>::Random(IRNG* rng, Element& c) const noexcept {
  constexpr uint32_t kBytes = (m + 7) / 8;
  const Status status = rng == nullptr ? kNotInitialised
                                       : rng->Generate(reinterpret_cast<uint8_t*>(c.words), kBytes);
  if (status != kOk) {
    for (size_t i = 0; i <= s; ++i) c.words[i] = 0;
    return status;
  }
  TruncateAboveBit<m, s + 1>(WordsAt<s + 1>(c.words), m - 1);
  return kOk;
}

template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::Neg(const Element& a, Element& c) const noexcept {
  for (size_t i = 0; i <= s; ++i) c.words[i] = a.words[i];
}

// Left-to-right square and multiply from a copy of the base, so c may be a.
template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::PowWord(const Element& a, uint32_t e,
                                                          Element& c) const noexcept {
  if (e == 0) {
    SetOne(c.words);
    return;
  }
  if (e == 1) {
    CopyElement(a.words, c.words);
    return;
  }
  if (e == 2) {
    Ops::Sqr(a.words, c.words);
    return;
  }
  TBigPoly<m> base;
  CopyElement(a.words, base.words);
  SetOne(c.words);
  for (int j = HighestSetBit(e); j >= 0; --j) {
    Ops::Sqr(c.words, c.words);
    if ((e >> j) & 1) Ops::Mul(c.words, base.words, c.words);
  }
}

template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::Pow(const Element& a, const Element& e,
                                                      Element& c) const noexcept {
  int top = -1;
  for (size_t i = s + 1; i-- > 0;) {
    if (e.words[i] != 0) {
      top = static_cast<int>(32 * i) + HighestSetBit(e.words[i]);
      break;
    }
  }
  if (top < 0) {
    SetOne(c.words);
    return;
  }
  if (top == 0) {
    CopyElement(a.words, c.words);
    return;
  }
  TBigPoly<m> base;
  CopyElement(a.words, base.words);
  SetOne(c.words);
  for (int j = top; j >= 0; --j) {
    Ops::Sqr(c.words, c.words);
    if ((e.words[j / 32] >> (j % 32)) & 1) Ops::Mul(c.words, base.words, c.words);
  }
}

// Tr(a) = a + a^2 + ... + a^(2^(m-1)), the constant 0 or 1.
template <unsigned m, int k, class Poly>
bool TF2mField<m, TPolynomialReducer<m, k>, Poly>::Trace(const Element& a) const noexcept {
  TBigPoly<m> t;
  CopyElement(a.words, t.words);
  for (int i = 1; i < this->degree; ++i) {
    Ops::Sqr(t.words, t.words);
    XorWords(t.words, t.words, a.words);
  }
  return (t.words[0] & 1) != 0;
}

template <unsigned m, int k, class Poly>
void TF2mField<m, TPolynomialReducer<m, k>, Poly>::HalfTrace(const Element& a, Element& c) const noexcept {
  TBigPoly<m> t;
  CopyElement(a.words, t.words);
  for (int i = 0; i < this->degree / 2; ++i) {
    Ops::Sqr(t.words, t.words);
    Ops::Sqr(t.words, t.words);
    XorWords(t.words, t.words, a.words);
  }
  for (size_t i = 0; i < W; ++i) c.words[i] = t.words[i];
  for (size_t i = W; i < Sizes::kBlockWords; ++i) c.words[i] = 0;
}

template <unsigned m>
bool TQuadraticSolver<m>::SolveQuadratic(const Element& c, Element& z) const noexcept {
  constexpr size_t s = TF2mSizes<m>::s;
  if (field_->Trace(c)) return false;  // z^2 + z always has trace 0
  field_->HalfTrace(c, z);             // odd m: H(c)^2 + H(c) = c + Tr(c)
  TBigPoly<m> check;
  field_->Sqr(z, check);
  field_->AddInPlace(z, check);
  for (size_t i = s; i-- > 0;) {
    if (check.words[i] != c.words[i]) return false;
  }
  return true;
}

template <unsigned m, int k>
std::shared_ptr<IField<m>> MakeF2mField(const TBigPoly<m>& f, bool carryless) noexcept {
  if (carryless) return MakeSharedNoThrow<TF2mFieldClmul<m, k>>(f);
  return MakeSharedNoThrow<TF2mFieldSoft<m, k>>(f);
}

bool F2mCarrylessAvailable() noexcept {
  return HasCarrylessMultiply() != 0 && HasSsse3() != 0 && HasAvx() != 0;
}

// Leaf 7 reports AVX2 (EBX bit 5) and VPCLMULQDQ (ECX bit 10); HasAvx2 also
// checks that the system saves the YMM state.
bool F2mWideCarrylessAvailable() noexcept {
  if (!F2mCarrylessAvailable() || HasAvx2() == 0) return false;
  CpuidResult r{};
  Cpuid(0, &r);
  if (r.eax < 7) return false;
  CpuidEx(7, 0, &r);
  return ((r.ecx >> 10) & 1u) != 0;
}

F2mKernelForm F2mCarrylessKernelForm() noexcept {
  if (!F2mWideCarrylessAvailable()) return F2mKernelForm::kVex;
  return HasAvx512Vl() != 0 ? F2mKernelForm::kEvex : F2mKernelForm::kWide;
}

#define LUMVARIN_F2M_INSTANTIATE(M, K)                                 \
  template struct gf2m::TF2mMulOps<M, K, TBigPoly<M>>;                 \
  template struct gf2m::TF2mMulOps<M, K, TBigPolyCLMul<M>>;            \
  template class TF2mField<M, TPolynomialReducer<M, K>, TBigPoly<M>>;     \
  template class TF2mField<M, TPolynomialReducer<M, K>, TBigPolyCLMul<M>>; \
  template std::shared_ptr<IField<M>> MakeF2mField<M, K>(const TBigPoly<M>&, bool) noexcept;
LUMVARIN_BINARY_FIELDS(LUMVARIN_F2M_INSTANTIATE)
#undef LUMVARIN_F2M_INSTANTIATE

#define LUMVARIN_F2M_SOLVER_INSTANTIATE(M) template class TQuadraticSolver<M>;
LUMVARIN_BINARY_DEGREES(LUMVARIN_F2M_SOLVER_INSTANTIATE)
#undef LUMVARIN_F2M_SOLVER_INSTANTIATE

}  // namespace lumvarin
