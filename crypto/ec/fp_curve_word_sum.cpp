// The prime curve classes over the word-sum fields of the FIPS 186-3 primes.
#include "crypto/ec/fp_curve_impl.h"

namespace lumvarin {

#define LUMVARIN_FP_CURVE_INSTANCE(N) LUMVARIN_FP_CURVE_TEMPLATES(, N, TFpCurveWordSumField<N>)
LUMVARIN_FIPS_PRIME_SIZES(LUMVARIN_FP_CURVE_INSTANCE)
#undef LUMVARIN_FP_CURVE_INSTANCE

}  // namespace lumvarin
