// ECDSA and EC-GDSA on the prime curves (FIPS 186-3 P-192 .. P-521 and the
// RFC 5639 twisted curves).
#include "crypto/sig/ecdsa_impl.h"

namespace lumvarin {

#define LUMVARIN_ECDSA_PRIME_INSTANCE(N)                       \
  template class TECSystemParams<N, TBigNum<N>>;               \
  template class TECSigner<N, TBigNum<N>, ECScheme::kEcdsa>;   \
  template class TECSigner<N, TBigNum<N>, ECScheme::kEcgdsa>;  \
  template class TECVerifier<N, TBigNum<N>, ECScheme::kEcdsa>; \
  template class TECVerifier<N, TBigNum<N>, ECScheme::kEcgdsa>;
LUMVARIN_PRIME_SIZES(LUMVARIN_ECDSA_PRIME_INSTANCE)
#undef LUMVARIN_ECDSA_PRIME_INSTANCE

}  // namespace lumvarin
