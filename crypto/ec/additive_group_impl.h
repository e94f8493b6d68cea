// Member definitions of the additive groups, included by the files that
// instantiate them for the binary and the prime sizes.
#pragma once

#include <algorithm>
#include <thread>
#include <utility>

#include "crypto/ec/additive_group.h"
#include "crypto/ec/point_validation.h"
#include "crypto/rng/irng.h"

namespace lumvarin {

namespace group {

// Draws before GenerateBasePoint gives up. With the built-in curves the first
// draw succeeds except for the few points whose order divides h; running out
// means the order given is not the curve's or the generator has stopped.
inline constexpr int kMaxBasePointDraws = 64;

}  // namespace group

template <unsigned m, class Affine, class Projective, class Curve>
TAdditiveGroup<m, Affine, Projective, Curve>::TAdditiveGroup(const Affine& g, const Scalar& n, CurvePtr curve,
                                                             uint32_t h) noexcept
    : curve_(std::move(curve)), h_(h) {
  CopyAffinePoint(g_, g);
  std::copy_n(n.words, Scalar::kSingleWords, n_.words);
}

template <unsigned m, class Affine, class Projective, class Curve>
void TAdditiveGroup<m, Affine, Projective, Curve>::MulBase(const Scalar& k, Affine& r) noexcept {
  curve_->Mul(g_, k, r);
}

// n·p = O exactly when (n − 1)·p = −p: the curve's multiplication takes
// n − 1 by its ladder, where n itself would go to the much slower affine
// double-and-add.
template <unsigned m, class Affine, class Projective, class Curve>
bool TAdditiveGroup<m, Affine, Projective, Curve>::IsOfOrder(const Affine& p) const noexcept {
  if (p.IsInfinity()) return true;
  Scalar n1 = n_;
  for (size_t i = 0; i < Scalar::kSingleWords; ++i) {  // n - 1, with the borrow
    if (n1.words[i]-- != 0) break;
  }
  Affine t;
  curve_->Mul(p, n1, t);
  Affine minus = p;
  curve_->Negate(minus);
  uint32_t diff = 0;
  for (size_t i = 0; i < Scalar::kSingleWords; ++i) diff |= (t.x.words[i] ^ minus.x.words[i]) | (t.y.words[i] ^ minus.y.words[i]);
  return diff == 0 && !t.IsInfinity();
}

// Shamir's simultaneous method: one doubling per bit of the longer scalar and
// at most one mixed addition of p, q or the precomputed p + q.
template <unsigned m, class Affine, class Projective, class Curve>
void TAdditiveGroup<m, Affine, Projective, Curve>::MulAdd(const Scalar& k1, const Affine& p, const Scalar& k2,
                                                          const Affine& q, Affine& r) const noexcept {
  const Curve& e = *curve_;
  const int t1 = TopBitIndex(k1.Single());
  const int t2 = TopBitIndex(k2.Single());
  if (t1 < 0) {
    e.Mul(q, k2, r);
    return;
  }
  if (t1 == 0) {
    if (t2 == 0) {
      e.Add(p, q, r);
    } else if (t2 < 0) {
      CopyAffinePoint(r, p);
    } else {
      Affine s;
      e.Mul(q, k2, s);
      e.Add(p, s, r);
    }
    return;
  }
  Affine s;
  e.Add(p, q, s);
  // The mixed addition takes only finite addends; an infinite one adds
  // nothing.
  const bool add_p = !p.IsInfinity();
  const bool add_q = !q.IsInfinity();
  const bool add_s = !s.IsInfinity();
  Projective acc;
  acc.Reset();
  for (int i = std::max(t1, t2); i >= 0; --i) {
    e.DoubleProjective(acc, acc);
    const uint32_t b1 = ScalarBit(k1.words, i);
    const uint32_t b2 = ScalarBit(k2.words, i);
    if (b1 != 0 && b2 != 0) {
      if (add_s) e.AddMixed(acc, s, acc);
    } else if (b1 != 0) {
      if (add_p) e.AddMixed(acc, p, acc);
    } else if (b2 != 0) {
      if (add_q) e.AddMixed(acc, q, acc);
    }
  }
  e.ToAffine(acc, r);
}

template <unsigned m, class Affine, class Projective, class Curve>
Status TAdditiveGroup<m, Affine, Projective, Curve>::DrawBasePoint(IRNG* rng, const Scalar& n,
                                                                   Affine& p) const noexcept {
  // A missing or unready generator would make every draw the same failed one.
  if (rng == nullptr || rng->IsReady() != kOk) return kNotInitialised;
  const Curve& e = *curve_;
  Affine drawn;
  Affine t;
  drawn.SetFormat(p.Format());
  // The curve hands back (0, 0), a point of no curve, when the generator
  // stops giving points: that ends the draws at once.
  if (h_ <= 1) {
    for (int i = 0; i < group::kMaxBasePointDraws; ++i) {
      e.RandomPoint(rng, drawn);
      if (drawn.IsInfinity()) return kEntropyFailed;
      e.Mul(drawn, n, t);
      if (t.IsInfinity()) {
        CopyAffinePoint(p, drawn);
        return kOk;
      }
    }
    return kBasePointFailed;
  }
  for (int i = 0; i < group::kMaxBasePointDraws; ++i) {
    e.RandomPoint(rng, t);
    if (t.IsInfinity()) return kEntropyFailed;
    // A draw whose order divides h (the point with x = 0, of order 2, for
    // one) vanishes here and is drawn again.
    e.MulSmall(t, h_, drawn);
    if (drawn.IsInfinity()) continue;
    e.Mul(drawn, n, t);
    if (!t.IsInfinity()) return kBasePointFailed;
    CopyAffinePoint(p, drawn);
    return kOk;
  }
  // Every draw had an order dividing h: the generator repeats itself.
  return kEntropyFailed;
}

template <unsigned m, class Affine, class Projective, class Curve>
void TAdditiveGroup<m, Affine, Projective, Curve>::Adopt(const Affine& g) noexcept {
  CopyAffinePoint(g_, g);
}

template <unsigned m, class Affine, class Projective, class Curve>
Status TAdditiveGroup<m, Affine, Projective, Curve>::SetGenerator(const Affine& g) noexcept {
  if (const Status st = ValidatePublicPoint(*curve_, *this, g); st != kOk) return st;
  Affine copy;
  CopyAffinePoint(copy, g);  // g may be the caller's alias of the generator
  Adopt(copy);
  return kOk;
}

// The draw goes to a point of its own, so that a failure leaves p (often the
// parameters' base point) as it was.
template <unsigned m, class Affine, class Projective, class Curve>
Status TAdditiveGroup<m, Affine, Projective, Curve>::GenerateAndAdopt(IRNG* rng, const Scalar& n, Affine& p,
                                                                      Status off_curve) noexcept {
  Affine drawn;
  drawn.SetFormat(p.Format());
  const Status st = DrawBasePoint(rng, n, drawn);
  if (st != kOk) return st;
  if (curve_->CheckOnCurve(drawn) != kOk) return off_curve;
  Adopt(drawn);
  CopyAffinePoint(p, drawn);
  return kOk;
}

template <unsigned m, class Affine, class Projective, class Curve>
Status TAdditiveGroup<m, Affine, Projective, Curve>::GenerateBasePoint(IRNG* rng, const Scalar& n,
                                                                       Affine& p) noexcept {
  return GenerateAndAdopt(rng, n, p, kNotOnCurve);
}

template <unsigned m, class Affine, class Projective, class Curve, bool kParallel>
TAdditiveGroupComb<m, Affine, Projective, Curve, kParallel>::TAdditiveGroupComb(const Affine& g, const Scalar& n,
                                                                                CurvePtr curve, uint32_t h) noexcept
    : Base(g, n, std::move(curve), h) {
  BuildTables();
}

template <unsigned m, class Affine, class Projective, class Curve, bool kParallel>
void TAdditiveGroupComb<m, Affine, Projective, Curve, kParallel>::BuildTables() noexcept {
  if constexpr (kParallel) {
    BuildCombTableMx<m, Affine, Projective, Curve>(table_, this->g_, *this->curve_);
  } else {
    BuildCombTable<m, Affine, Projective, Curve>(table_, this->g_, *this->curve_);
  }
  packed_state_.store(kPackedNone, std::memory_order_release);
}

template <unsigned m, class Affine, class Projective, class Curve, bool kParallel>
const SecretCombTable<typename Affine::Number>&
TAdditiveGroupComb<m, Affine, Projective, Curve, kParallel>::SecretTable() const noexcept {
  if (packed_state_.load(std::memory_order_acquire) == kPackedReady) return packed_;
  uint8_t none = kPackedNone;
  if (packed_state_.compare_exchange_strong(none, kPackedMaking, std::memory_order_acquire)) {
    if constexpr (kSecretCombIndices<typename Affine::Number> == 256) {
      PackCombTable(table_, packed_);
    } else {
      comb::PackSignedCombTable<m, Affine, Projective, Curve>(table_, *this->curve_, packed_);
    }
    packed_state_.store(kPackedReady, std::memory_order_release);
    return packed_;
  }
  while (packed_state_.load(std::memory_order_acquire) != kPackedReady) std::this_thread::yield();
  return packed_;
}

template <unsigned m, class Affine, class Projective, class Curve, bool kParallel>
void TAdditiveGroupComb<m, Affine, Projective, Curve, kParallel>::Adopt(const Affine& g) noexcept {
  CopyAffinePoint(this->g_, g);
  BuildTables();
}

// The parallel rows' accumulators live in this call's frame: two threads
// that share the group each sum their own rows.
template <unsigned m, class Affine, class Projective, class Curve, bool kParallel>
void TAdditiveGroupComb<m, Affine, Projective, Curve, kParallel>::MulBase(const Scalar& k, Affine& r) noexcept {
  const int top = TopBitIndex(k.Single());
  if (!this->FitsComb(top)) {
    this->curve_->Mul(this->g_, k, r);
    return;
  }
  if constexpr (kParallel) {
    Projective rows[TCombParams<m>::kRows];
    EvaluateCombMx<m, Affine, Projective, Curve>(table_, *this->curve_, top, k.words, rows, r);
  } else {
    EvaluateComb<m, Affine, Projective, Curve>(table_, *this->curve_, top, k.words, r);
  }
}

template <unsigned m, class Num>
IAdditiveGroup<m, TAffineECPoint<m, Num>>* MakeAdditiveGroup(const TAffineECPoint<m, Num>& g, const TBigNum<m>& n,
                                                            std::shared_ptr<IEllipticCurveEquation<m, Num>> curve,
                                                            uint32_t h, uint8_t precompute,
                                                            int32_t thread_mode) noexcept {
  using T = TGroupTypes<m, Num>;
  const bool serial = thread_mode == 0;
  const bool parallel = thread_mode == 4 || thread_mode == 1;
  if (!serial && !parallel) return nullptr;
  // The allocation comes first: when it fails, no constructor runs.
  if (precompute == kPrecomputeNone) {
    if (serial) return new typename T::Plain(g, n, std::move(curve), h);
    return new typename T::Mx(g, n, std::move(curve), h);
  }
  if (precompute == kPrecomputeComb) {
    if (serial) return new typename T::Pre(g, n, std::move(curve), h);
    return new typename T::PreMx(g, n, std::move(curve), h);
  }
  return nullptr;
}

#define LUMVARIN_GROUP_INSTANTIATE(M, NUM)                                                                  \
  template class TAdditiveGroup<M, TAffineECPoint<M, NUM<M>>, TPrjECPoint<M, NUM<M>>,                       \
                                IEllipticCurveEquation<M, NUM<M>>>;                                         \
  template class TAdditiveGroupMx<M, TAffineECPoint<M, NUM<M>>, TPrjECPoint<M, NUM<M>>,                     \
                                  IEllipticCurveEquation<M, NUM<M>>>;                                       \
  template class TAdditiveGroupComb<M, TAffineECPoint<M, NUM<M>>, TPrjECPoint<M, NUM<M>>,                   \
                                    IEllipticCurveEquation<M, NUM<M>>, false>;                              \
  template class TAdditiveGroupComb<M, TAffineECPoint<M, NUM<M>>, TPrjECPoint<M, NUM<M>>,                   \
                                    IEllipticCurveEquation<M, NUM<M>>, true>;                               \
  template IAdditiveGroup<M, TAffineECPoint<M, NUM<M>>>* MakeAdditiveGroup<M, NUM<M>>(                      \
      const TAffineECPoint<M, NUM<M>>&, const TBigNum<M>&, std::shared_ptr<IEllipticCurveEquation<M, NUM<M>>>, \
      uint32_t, uint8_t, int32_t) noexcept;

}  // namespace lumvarin
