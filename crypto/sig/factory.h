// CreateSigner: the one constructor of signature systems (a signing key from
// an algorithm identifier), and its DSTU 4145 branch.
//
// Arguments of every branch: the identifier; the random generator for key
// generation, pre-signatures and base points (borrowed, may be null for a
// verification-only use); the key or curve size in bits; the precompute
// flag (0 plain group, 1 comb table); the thread mode (0 serial, 1 or 4
// parallel on the curve side); and the output. The new key belongs to the
// caller, who ends it with Release.
#pragma once

#include <cstdint>

#include "crypto/core/status.h"
#include "crypto/sig/signature.h"

namespace lumvarin {

class IRNG;

// kNullPointer for a null out; kWrongFamily for another family (out left as
// it was); otherwise out is cleared and the sub-family's factory runs:
// kNotServed for a sub-family this library does not build, kNoMemory when
// a branch built nothing without naming an error.
[[nodiscard]] Status CreateSigner(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute,
                                  int threadMode, IDSPrivateKey** out) noexcept;

// The DSTU 4145 branch (sub-family 0x11): kNotServed for another sub-family
// or thread mode, kSizeNotSupported for a size other than the ten field
// degrees, kKindNotServed for a scheme other than 0x20, kNoMemory when the
// parameters end up without a group or memory runs out.
[[nodiscard]] Status CreateDSTU4145Signer(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute,
                                          int threadMode, IDSPrivateKey** out) noexcept;

}  // namespace lumvarin
