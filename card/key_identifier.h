// The key identifier (CKA_ID) the host gives a DSTU 4145 key pair of the
// card: the GOST 34.311-95 hash (DSTU 4145 S-box) of the public key's
// CKA_EC_POINT value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkcs11/pkcs11.h"

namespace lumvarin {

inline constexpr size_t kKeyIdLength = 32;

// CKA_ID of the key with this compressed point. CKR_ARGUMENTS_BAD for an
// empty point, CKR_FUNCTION_FAILED when the library fails.
[[nodiscard]] CK_RV ComputeKeyId(std::span<const uint8_t> compressed,
                                 std::array<uint8_t, kKeyIdLength>& id);

}  // namespace lumvarin
