// ECDSA on the FIPS 186-3 binary curves B-163 .. B-571.
#include "crypto/sig/ecdsa_impl.h"

namespace lumvarin {

#define LUMVARIN_ECDSA_BINARY_INSTANCE(M)              \
  template class TECSystemParams<M, TBigPoly<M>>;      \
  template class TECSigner<M, TBigPoly<M>, ECScheme::kEcdsa>; \
  template class TECVerifier<M, TBigPoly<M>, ECScheme::kEcdsa>;
LUMVARIN_FIPS_BINARY_DEGREES(LUMVARIN_ECDSA_BINARY_INSTANCE)
#undef LUMVARIN_ECDSA_BINARY_INSTANCE

}  // namespace lumvarin
