// The hash objects of the running digest, signature and verification. There
// is one of each for the whole process: every DigestInit, SignInit or
// VerifyInit replaces the one of its kind, which otherwise stays until the
// next init (or until the library is unloaded).
#pragma once

#include <memory>

#include "crypto/core/released.h"
#include "crypto/hash/ihash.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

using HashPtr = Released<IHash>;

enum class OperationKind { kDigest = 0, kSign = 1, kVerify = 2 };

// The current hash object of the kind, or null.
IHash* OperationHash(OperationKind kind);

// Replaces the kind's hash object by a new, initialised one for the digest
// mechanism: CKM_SHA256, GOST 34.311-95 (0x80420021) or DSTU 7564-256
// (0x80420022). The old one is released first, so on failure the kind has
// none: CKR_MECHANISM_INVALID for another mechanism, CKR_FUNCTION_FAILED
// when the library fails.
[[nodiscard]] CK_RV CreateOperationHash(OperationKind kind, const CK_MECHANISM* mechanism);

}  // namespace lumvarin
