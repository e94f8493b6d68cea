// CreateSigner: the one constructor of signature systems (a signing key from
// an algorithm identifier), and its DSTU 4145 branch.
//
// Arguments of every branch: the identifier; the random generator for key
// generation, pre-signatures and base points (borrowed, may be null for a
// verification-only use); the key or curve size in bits; the precompute
// flag (0 plain group, 1 comb table); the thread mode (0 serial, 1 or 4
// parallel on the curve side); and the output. The new key belongs to the
// caller, who ends it with Release.
//
// Process-wide effect: the DSTU 4145 branch and the FIPS 186-3 branch with
// thread mode 1 or 4 switch the OpenMP runtime's nested parallelism on for
// the whole process (EnableNestedParallelism, up to kMaxNestedLevels active
// levels; a deeper setting is kept), so that the parallel curve steps inside
// the two sections of a verification get threads of their own. Mode 0
// changes no OpenMP setting.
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

// The FIPS 186-3 branch (sub-families 0x13 binary, 0x14 prime curves), in
// the order of its tests: kNullPointer for a null out; kNotServed for
// another sub-family; kSizeNotSupported for a size other than the five of
// the sub-family (163, 233, 283, 409, 571 or 192, 224, 256, 384, 521);
// kNotServed for a thread mode other than 0, 1, 4 or a precompute flag other
// than 0, 1; kKindNotServed for a scheme other than 0x21 ECDSA (and 0x22
// EC-GDSA on the prime curves); kNoMemory when memory runs out. The thread
// modes 1 and 4 switch the process's nested OpenMP parallelism on.
[[nodiscard]] Status CreateFIPS1863Signer(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute,
                                          int threadMode, IDSPrivateKey** out) noexcept;

// The RFC 5639 branch (sub-family 0x15, brainpoolP160t1 .. brainpoolP512t1):
// the same tests with the sizes 160, 192, 224, 256, 320, 384, 512 and the
// schemes 0x21 ECDSA and 0x22 EC-GDSA. The OpenMP settings are left as they
// are.
[[nodiscard]] Status CreateRFC5639Signer(SigAlgorithmId id, IRNG* rng, int bits, uint8_t precompute,
                                         int threadMode, IDSPrivateKey** out) noexcept;

}  // namespace lumvarin
