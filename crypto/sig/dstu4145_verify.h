// DSTU 4145 verification in one call, for a host that checks a signature
// made elsewhere (a card's) against a public point and keeps no key object.
//
// The domain parameters of a curve (fields, curve, and a group with the comb
// table of G, about half a millisecond to build at m = 257) are built on the
// first call for that curve and shared by every later call in the process;
// they are never changed afterwards, so concurrent calls are safe. The point
// is validated in full (canonical, finite, on the curve, of order n); the
// key of the last point that passed is kept per curve, so that repeated
// checks against the same key neither decode nor validate it again.
#pragma once

#include <cstdint>

#include "crypto/core/status.h"

namespace lumvarin {

// bits: a field degree of the DSTU 4145 table; point: the compressed point
// (L = ceil(bits/8) bytes, as IDSPublicKey::ImportKey takes it with format
// 0); hash: as IDSPublicKey::Verify takes it; signature: r ‖ s as
// ISignature::Import takes it (little-endian halves, no swap).
//
// kNullPointer for a null argument; kSizeNotSupported for another degree;
// kNoMemory when the parameters cannot be built; a refused point or
// signature value gives the status of its import; otherwise the status of
// Verify (kOk when the signature holds).
[[nodiscard]] Status VerifyDstu4145Hash(int bits, const uint8_t* point, uint32_t pointLength,
                                        const uint8_t* hash, uint32_t hashLength,
                                        const uint8_t* signature,
                                        uint32_t signatureLength) noexcept;

}  // namespace lumvarin
