// The groups of the binary curves.
#include "crypto/ec/additive_group_impl.h"

namespace lumvarin {

#define LUMVARIN_F2M_GROUP_INSTANTIATE(M) LUMVARIN_GROUP_INSTANTIATE(M, TBigPoly)
LUMVARIN_BINARY_DEGREES(LUMVARIN_F2M_GROUP_INSTANTIATE)
#undef LUMVARIN_F2M_GROUP_INSTANTIATE

}  // namespace lumvarin
