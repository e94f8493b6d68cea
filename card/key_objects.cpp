/*
 * Derives a key's length, curve parameters, mechanisms and usage flags from the type byte of its
 * application, then hands them to BuildKeyObject.
 */
#include "card/key_objects.h"

#include "card/key_application.h"
#include "card/object_builders.h"

namespace lumvarin {

std::shared_ptr<TokenObject> BuildCardKey(const KeyDescription& key, bool is_private) {
  const uint8_t key_type = KeyTypeOf(key.type_byte);
  const size_t n = FieldLength(key_type);
  const auto mechanisms = AllowedMechanisms(key_type);
  CardKeyInfo info;
  info.slot_id = key.slot_id;
  // A public key's value is its CKA_EC_POINT octet string: 04, length, point.
  info.key_length = is_private ? n : n + 2;
  // Left empty for a private key, so the builder writes no CKA_VALUE.
  if (!is_private) info.key_value = key.ec_point;
  info.label = key.label;
  info.application = key.application;
  info.id = key.id;
  info.ec_params = EcParams(key_type);
  info.token = true;
  info.is_private = is_private;
  info.derive = is_private && key_type == kKeyTypeAgreement431;
  info.local = true;
  info.sensitive = is_private;
  info.sign = is_private;
  info.verify = !is_private;
  // The view borrows the mechanism array and counts bytes, not elements, hence size_bytes.
  info.allowed_mechanisms = {reinterpret_cast<const uint8_t*>(mechanisms.data()),
                             mechanisms.size_bytes()};
  return BuildKeyObject(info);
}

}  // namespace lumvarin
