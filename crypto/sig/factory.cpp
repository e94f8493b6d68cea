#include "crypto/sig/factory.h"

namespace lumvarin {

// No scheme factory is built into the library yet: every sub-family is
// reported as not served, and callers see a failure rather than an object.
Status CreateSigner(SigAlgorithmId id, IRNG*, int, uint8_t, int, IDSPrivateKey** out) noexcept {
  if (out == nullptr) return kNullPointer;
  if (SigFamilyOf(id) != kSigFamily) return kWrongFamily;
  *out = nullptr;
  return kNotServed;
}

}  // namespace lumvarin
