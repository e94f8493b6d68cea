// The groups of the prime curves.
#include "crypto/ec/additive_group_impl.h"

namespace lumvarin {

#define LUMVARIN_FP_GROUP_INSTANTIATE(M) LUMVARIN_GROUP_INSTANTIATE(M, TBigNum)
LUMVARIN_PRIME_SIZES(LUMVARIN_FP_GROUP_INSTANTIATE)
#undef LUMVARIN_FP_GROUP_INSTANTIATE

}  // namespace lumvarin
