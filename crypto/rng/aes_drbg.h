// Builders of the AES variants of the DSTU 4145-2002 generator: the AES
// instructions with several blocks per cipher call where the processor has
// cores to spare, the table-driven AES only when that object cannot be had.
#pragma once

#include "crypto/rng/irng.h"

namespace lumvarin {

// Lanes of an AES-NI generator: min(bucket, 2^min(maxLanesLog2, 3)), a core
// bucket of 0 (no CPUID leaves) or any unexpected value counting as 1.
[[nodiscard]] unsigned AesNiLanes(int coreBucket, unsigned maxLanesLog2) noexcept;

// Builds the AES-NI generator for kind 0x61 and codes 4 to 6, with the lane
// count from GetCoreBucket; false (and *out null) for another identifier or
// when the allocation fails. E is the entropy source (COSRandomize or
// CRdSeedRandomize).
template <class E>
[[nodiscard]] bool CreateAesNiDrbg(RngAlgorithmId id, unsigned maxLanesLog2, IRNG** out) noexcept;

// The AES-NI generator, else the software one of the same key size.
// kOk with *out null when neither could be allocated; kNotServed for a code
// other than 4 to 6, kKindNotServed for a kind other than 0x61.
template <class E>
[[nodiscard]] Status CreateAesDrbg(RngAlgorithmId id, unsigned maxLanesLog2, IRNG** out) noexcept;

}  // namespace lumvarin
