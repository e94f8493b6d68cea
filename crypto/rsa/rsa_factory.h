// The RSA branch of the signature-system factory (sub-family 0x00).
#pragma once

#include <cstdint>

#include "crypto/core/status.h"
#include "crypto/sig/signature.h"

namespace lumvarin {

class IRNG;

// A new RSA private key without a key, for scheme byte 0x27 (RSA1) or 0x28
// (RSA2), the supported size at or above bits, and thread mode 0 to 4 (0
// and 1 serial products, 2 two-thread products, 3 and 4 parallel loops).
// Checks in this order: kNullPointer for a null out; then *out is cleared;
// kNotServed for another scheme, kSizeNotSupported above 16384 bits,
// kNotServed for another thread mode; kNoMemory when nothing could be built.
// The identifier is kept as passed (byte 1 included) and rng is borrowed
// (null allowed: such a key neither signs nor generates). precompute is not
// used by RSA.
[[nodiscard]] Status CreateIFSigner(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute,
                                    int threadMode, IDSPrivateKey** out) noexcept;

}  // namespace lumvarin
