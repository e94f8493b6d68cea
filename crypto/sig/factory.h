// CreateSigner: the one constructor of signature systems.
#pragma once

#include <cstdint>

#include "crypto/core/status.h"
#include "crypto/sig/signature.h"

namespace lumvarin {

// out null -> kNullPointer; byte 3 of id not 0x04 -> kWrongFamily with *out
// untouched; otherwise *out is cleared first and the sub-family's scheme
// factory builds a signing key with no key set. rng is borrowed and may be
// null for verification-only use. The key belongs to the caller (Release).
[[nodiscard]] Status CreateSigner(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute,
                                  int thread_mode, IDSPrivateKey** out) noexcept;

}  // namespace lumvarin
