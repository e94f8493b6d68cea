// The host's verification of a card's DSTU 4145 signature: the card signs,
// the host verifies with the key's public point.
#pragma once

#include <cstdint>
#include <span>

#include "pkcs11/pkcs11.h"

namespace lumvarin {

// Checks a DSTU 4145 signature (the library's order, as SignFinal returns
// it) over a 32-byte hash against a key's CKA_EC_POINT value. CKR_OK when
// it verifies; CKR_SIGNATURE_INVALID when it does not or cannot be read;
// CKR_FUNCTION_FAILED when the library cannot build the verifier at all.
[[nodiscard]] CK_RV VerifyCardSignature(std::span<const uint8_t> ec_point,
                                        std::span<const uint8_t, 32> hash,
                                        std::span<const uint8_t> signature);

}  // namespace lumvarin
