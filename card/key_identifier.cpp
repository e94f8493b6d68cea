/*
 * Wraps a compressed point with EcPointValue and hashes the result, refusing an empty point first
 * so that id stays untouched.
 */
#include "card/key_identifier.h"

#include <vector>

#include "card/operation_hash.h"
#include "card/point_conversion.h"

namespace lumvarin {

CK_RV ComputeKeyId(std::span<const uint8_t> compressed, std::array<uint8_t, kKeyIdLength>& id) {
  if (compressed.empty()) return CKR_ARGUMENTS_BAD;
  const std::vector<uint8_t> value = EcPointValue(compressed);
  return Gost34311Digest({value}, id);
}

}  // namespace lumvarin
