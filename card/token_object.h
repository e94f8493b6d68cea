// One Cryptoki object as the module shows it: a host-side record with its
// owner, handle and attribute map, built from what the card layer read from
// the card or produced on it. The record lives beside the card layer because
// the card layer builds objects; the Cryptoki layer files them and hands them
// to applications.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "cryptoki/pkcs11.h"

namespace lumvarin {

using Bytes = std::vector<uint8_t>;

class TokenObject {
 public:
  // Flag bits.
  static constexpr uint32_t kLabelSet = 1u << 0;
  static constexpr uint32_t kKeyApplicationSet = 1u << 1;

  // 0 for a token-wide object listed at a slot refresh, otherwise the session
  // that listed, created or generated it.
  CK_SESSION_HANDLE owner = 0;
  CK_SLOT_ID slot_id = 0;
  CK_OBJECT_HANDLE handle = 0;
  Bytes label;
  // Key objects: length of the public point or key value; certificates and
  // data objects: length of the value.
  uint32_t size = 0;
  // The card-side name of the key application the object belongs to.
  Bytes key_application;
  uint32_t flags = 0;
  // Each attribute owns its value; an empty value is a present attribute of
  // length 0.
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

}  // namespace lumvarin
