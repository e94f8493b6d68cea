// The per-kind builders behind CreateRng. Each gets an identifier whose
// family, kind and variant byte the factory has already checked, and the
// entropy source the factory chose.
#pragma once

#include "crypto/rng/dstu4145_drbg.h"
#include "crypto/rng/factory.h"
#include "crypto/rng/irng.h"
#include "crypto/rng/trng.h"

namespace lumvarin {

// The DSTU 4145-2002 generator over cipher C drawing from entropy source E;
// null when the allocation fails (aligned, nothrow).
template <class C, class E>
[[nodiscard]] IRNG* NewBlockDrbg(RngAlgorithmId id) noexcept {
  return new TRNG<TDSTU41452002_DRBG<4096, T_ECB<C>, E>>(id);
}

// Kind 0x61 for the cipher codes 1 to 11. Codes 4 to 6 go through
// CreateAesDrbg. *out is null when nothing could be built.
[[nodiscard]] Status BuildBlockDrbg(RngAlgorithmId id, EntropySourceKind source, IRNG** out) noexcept;

// Kinds 0x60 (hash chain) and 0x65 (HMAC_DRBG) for the generator hashes.
// *out is null when nothing could be built.
[[nodiscard]] Status BuildHashDrbg(RngAlgorithmId id, EntropySourceKind source, IRNG** out) noexcept;

}  // namespace lumvarin
