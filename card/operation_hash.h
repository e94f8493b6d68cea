// The hash objects of digests, signatures and verifications. Each operation
// makes its own, so that operations of different sessions never share hash
// state.
#pragma once

#include <memory>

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

}  // namespace lumvarin
