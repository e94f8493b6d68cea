// Random data for applications: a DSTU 4145-2002 generator over GOST 28147-89
// is built, seeded from RDSEED or the operating system, used and released on
// every call, so nothing of it outlives the request.
#pragma once

#include "pkcs11/pkcs11.h"

namespace lumvarin {

// The whole of C_GenerateRandom: a NULL buffer for a non-zero length is
// CKR_ARGUMENTS_BAD; the session lookup (a handle not open
// CKR_SESSION_HANDLE_INVALID) under the module lock, then the generator
// outside it.
[[nodiscard]] CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out,
                                   CK_ULONG length) noexcept;

// Fills out[0, length) once the session has been checked. Any failure of
// the generator (a null buffer and a length of 0 among them) is
// CKR_DEVICE_ERROR; a length beyond the generator's 32-bit request is
// CKR_ARGUMENTS_BAD rather than a silently shorter result.
[[nodiscard]] CK_RV GenerateRandomBytes(CK_BYTE_PTR out, CK_ULONG length) noexcept;

}  // namespace lumvarin
