// The hash objects of digests, signatures and verifications, and the GOST
// 34.311-95 digest of key identifiers and key agreement. Each operation
// makes its own hash object, so that operations of different sessions never
// share hash state.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "crypto/core/released.h"
#include "crypto/hash/ihash.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

using HashPtr = Released<IHash>;

// A new, initialised hash object for the digest mechanism: CKM_SHA256,
// GOST 34.311-95 (0x80420021) or DSTU 7564-256 (0x80420022). None of them
// takes a parameter: CKR_MECHANISM_PARAM_INVALID for one,
// CKR_MECHANISM_INVALID for another mechanism, CKR_FUNCTION_FAILED when the
// library fails. out is empty on failure.
[[nodiscard]] CK_RV CreateOperationHash(const CK_MECHANISM* mechanism, HashPtr& out);

// GOST 34.311-95 with the DSTU 4145 S-box over the concatenated parts.
// CKR_FUNCTION_FAILED when the library fails.
[[nodiscard]] CK_RV Gost34311Digest(std::initializer_list<std::span<const uint8_t>> parts,
                                    std::array<uint8_t, 32>& digest);

}  // namespace lumvarin
