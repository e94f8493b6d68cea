// The prime curve makers and the curve classes over IField<N>, for a field of
// no known class.
#include "crypto/ec/fp_curve_impl.h"

namespace lumvarin {

// Made in fp_curve_barrett.cpp and fp_curve_word_sum.cpp.
#define LUMVARIN_FP_CURVE_EXTERN(N) LUMVARIN_FP_CURVE_TEMPLATES(extern, N, TFpCurveBarrettField<N>)
LUMVARIN_PRIME_SIZES(LUMVARIN_FP_CURVE_EXTERN)
#undef LUMVARIN_FP_CURVE_EXTERN
#define LUMVARIN_FP_CURVE_EXTERN(N) LUMVARIN_FP_CURVE_TEMPLATES(extern, N, TFpCurveWordSumField<N>)
LUMVARIN_FIPS_PRIME_SIZES(LUMVARIN_FP_CURVE_EXTERN)
#undef LUMVARIN_FP_CURVE_EXTERN

namespace {

// The curve class Curve<N, Num, F> over the class of field: a Barrett field,
// a word-sum field where the size has one, else the interface.
template <unsigned N, template <unsigned, class, class> class Curve>
TFpCurvePtr<N> MakeOverFieldClass(int32_t a, const TBigNum<N>& b, const IField<N>* field,
                                  const IField<N>* order_field) noexcept {
  using Num = TBigNum<N>;
  if (dynamic_cast<const TFpCurveBarrettField<N>*>(field) != nullptr) {
    return MakeCurveEquation<Curve<N, Num, TFpCurveBarrettField<N>>>(a, b, field, order_field);
  }
  if constexpr (IsListed(kFips1863PrimeSizes, N)) {
    if (dynamic_cast<const TFpCurveWordSumField<N>*>(field) != nullptr) {
      return MakeCurveEquation<Curve<N, Num, TFpCurveWordSumField<N>>>(a, b, field, order_field);
    }
  }
  return MakeCurveEquation<Curve<N, Num, IField<N>>>(a, b, field, order_field);
}

}  // namespace

template <unsigned N>
TFpCurvePtr<N> MakeFpEllipticCurveEquationW(int32_t a, const TBigNum<N>& b, const IField<N>* field,
                                            const IField<N>* order_field) noexcept {
  return MakeOverFieldClass<N, TFpEllipticCurveEquationW>(a, b, field, order_field);
}

template <unsigned N>
TFpCurvePtr<N> MakeFpEllipticCurveEquationWMx(int32_t a, const TBigNum<N>& b, const IField<N>* field,
                                              const IField<N>* order_field) noexcept {
  return MakeOverFieldClass<N, TFpEllipticCurveEquationWMx>(a, b, field, order_field);
}

#define LUMVARIN_FP_CURVE_INSTANCE(N)                                                                        \
  LUMVARIN_FP_CURVE_TEMPLATES(, N, IField<N>)                                                                \
  template TFpCurvePtr<N> MakeFpEllipticCurveEquationW<N>(int32_t, const TBigNum<N>&, const IField<N>*,     \
                                                          const IField<N>*) noexcept;                        \
  template TFpCurvePtr<N> MakeFpEllipticCurveEquationWMx<N>(int32_t, const TBigNum<N>&, const IField<N>*,   \
                                                            const IField<N>*) noexcept;
LUMVARIN_PRIME_SIZES(LUMVARIN_FP_CURVE_INSTANCE)
#undef LUMVARIN_FP_CURVE_INSTANCE

}  // namespace lumvarin
