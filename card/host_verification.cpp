#include "card/host_verification.h"

#include "card/point_conversion.h"
#include "crypto/core/status.h"
#include "crypto/sig/dstu4145_verify.h"

namespace lumvarin {

CK_RV VerifyCardSignature(std::span<const uint8_t> ec_point, std::span<const uint8_t, 32> hash,
                          std::span<const uint8_t> signature) {
  // A point of no known curve cannot carry a valid signature.
  const size_t n = ec_point.size() >= 2 ? ec_point.size() - 2 : 0;
  const int bits = CurveBitsForFieldLength(n);
  if (bits == 0) return CKR_SIGNATURE_INVALID;
  const Status st = VerifyDstu4145Hash(bits, ec_point.data() + 2, static_cast<uint32_t>(n),
                                       hash.data(), 32, signature.data(),
                                       static_cast<uint32_t>(signature.size()));
  // A library that builds no verifier for a known curve is a failure of the
  // host, not a verdict on the signature.
  if (st == kNoMemory) return CKR_FUNCTION_FAILED;
  return st == kOk ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace lumvarin
