// The key objects of a key application, as the listings and key generation
// describe them to the key builder.
#pragma once

#include <cstdint>
#include <memory>

#include "card/object_info.h"
#include "card/token_object.h"

namespace lumvarin {

struct KeyDescription {
  CK_SLOT_ID slot_id = 0;
  uint8_t type_byte = 0;     // last byte of the application identifier
  ByteView label;
  ByteView application;      // SlotDataTag bytes
  ByteView ec_point;         // CKA_EC_POINT value (04 ‖ n ‖ point); may be empty
  ByteView id;               // CKA_ID; may be empty
};

// A private-key object (the key stays on the card) or a public-key object;
// null when the builder refuses.
std::shared_ptr<TokenObject> BuildCardKey(const KeyDescription& key, bool is_private);

}  // namespace lumvarin
