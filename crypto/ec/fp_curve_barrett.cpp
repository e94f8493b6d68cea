// The prime curve classes over the Barrett fields, every prime size.
#include "crypto/ec/fp_curve_impl.h"

namespace lumvarin {

#define LUMVARIN_FP_CURVE_INSTANCE(N) LUMVARIN_FP_CURVE_TEMPLATES(, N, TFpCurveBarrettField<N>)
LUMVARIN_PRIME_SIZES(LUMVARIN_FP_CURVE_INSTANCE)
#undef LUMVARIN_FP_CURVE_INSTANCE

}  // namespace lumvarin
