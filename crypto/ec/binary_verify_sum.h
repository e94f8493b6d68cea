// The sum k1·G + k2·Q of a signature verification on a binary curve, for
// public scalars: the two products side by side, k2·Q by the x-only ladder
// on the calling thread and k1·G (the comb where the group has a table, else
// the ladder) offered to a helper thread, which the caller runs itself when
// no helper has taken it by the time its own product is done
// (RunWithHelper). Both products stay in López–Dahab form and their sum is
// converted with a single inversion.
#pragma once

#include <type_traits>
#include <typeinfo>

#include "crypto/core/helper_thread.h"
#include "crypto/ec/additive_group.h"
#include "crypto/ec/comb.h"
#include "crypto/ec/f2m_curve.h"

namespace lumvarin {

// The comb table of group when it is one of the precomputing classes, else
// null. Both comb classes are final, so the exact type decides: two type
// comparisons instead of dynamic casts, whose hierarchy walk cost the
// parallel class (tried second) about 700 instructions a verification more
// than the serial one.
template <unsigned m>
[[nodiscard]] const CombTable<TAffineECPoint<m, TBigPoly<m>>>* BinaryCombTableOf(
    const IAdditiveGroup<m, TAffineECPoint<m, TBigPoly<m>>>& group) noexcept {
  using T = TGroupTypes<m, TBigPoly<m>>;
  static_assert(std::is_final_v<typename T::Pre> && std::is_final_v<typename T::PreMx>);
  const std::type_info& type = typeid(group);
  if (type == typeid(typename T::Pre)) return &static_cast<const typename T::Pre&>(group).GetCombTable();
  if (type == typeid(typename T::PreMx)) return &static_cast<const typename T::PreMx&>(group).GetCombTable();
  return nullptr;
}

// r := k1·G + k2·q, G the group's generator, q finite or not; the same
// point as the affine sum of MulBase(k1) and curve.Mul(q, k2). The group
// and the curve are only read, so calls may overlap.
template <unsigned m>
void BinaryVerifySum(const IAdditiveGroup<m, TAffineECPoint<m, TBigPoly<m>>>& group,
                     const TF2mEllipticCurveEquationW<m, TBigPoly<m>>& curve, const TBigNum<m>& k1,
                     const TBigNum<m>& k2, const TAffineECPoint<m, TBigPoly<m>>& q,
                     TAffineECPoint<m, TBigPoly<m>>& r) noexcept {
  using Affine = TAffineECPoint<m, TBigPoly<m>>;
  using Projective = TPrjECPoint<m, TBigPoly<m>>;
  using Curve = IEllipticCurveEquation<m, TBigPoly<m>>;
  const CombTable<Affine>* table = BinaryCombTableOf(group);
  const int top1 = TopBitIndex(k1.Single());
  const bool comb = table != nullptr && top1 < TCombParams<m>::kCoveredBits;
  Projective base, other;
  RunWithHelper([&] { curve.MulProjective(q, k2, other); },
                [&] {
                  if (comb) {
                    EvaluateCombProjective<m, Affine, Projective, Curve>(*table, curve, top1, k1.words, base);
                  } else {
                    curve.MulProjective(*group.GetGenerator(), k1, base);
                  }
                });
  curve.AddProjective(base, other, base);
  curve.ToAffine(base, r);
}

}  // namespace lumvarin
