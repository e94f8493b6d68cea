// The per-kind builders behind CreateRng. Each gets an identifier whose
// family, kind and variant byte the factory has already checked, and the
// entropy source the factory chose.
#pragma once

#include "crypto/rng/factory.h"
#include "crypto/rng/irng.h"

namespace lumvarin {

// Kind 0x61 for the cipher codes 1 to 11. Codes 4 to 6 go through
// CreateAesDrbg. *out is null when nothing could be built.
[[nodiscard]] Status BuildBlockDrbg(RngAlgorithmId id, EntropySourceKind source, IRNG** out) noexcept;

// Kinds 0x60 (hash chain) and 0x65 (HMAC_DRBG) for the generator hashes.
// *out is null when nothing could be built.
[[nodiscard]] Status BuildHashDrbg(RngAlgorithmId id, EntropySourceKind source, IRNG** out) noexcept;

}  // namespace lumvarin
