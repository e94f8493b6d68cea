// Descriptions of card objects that the card layer hands to the object
// builders of the Cryptoki layer. Byte strings are views into buffers the
// card layer owns for the duration of the builder call.
#pragma once

#include <cstdint>
#include <span>

#include "pkcs11/pkcs11.h"

namespace lumvarin {

using ByteView = std::span<const uint8_t>;

// One key of a key application.
struct CardKeyInfo {
  CK_SLOT_ID slot_id = 0;
  // Length of the public point or key value; always set.
  size_t key_length = 0;
  // The point itself, only for a public key (card keys never give more).
  ByteView key_value;
  ByteView label;
  ByteView application;  // SlotDataTag bytes
  ByteView id;           // CKA_ID
  ByteView ec_params;    // CKA_EC_PARAMS
  bool token = false;
  bool is_private = false;
  bool derive = false;
  bool local = false;
  bool sensitive = false;
  bool sign = false;
  bool verify = false;
  bool always_authenticate = false;
  ByteView allowed_mechanisms;  // CKA_ALLOWED_MECHANISMS (CK_MECHANISM_TYPE array)
};

// One certificate of the card's object store.
struct CertificateInfo {
  CK_SLOT_ID slot_id = 0;
  ByteView value;  // DER certificate
  ByteView label;
  ByteView serial_number;
  ByteView issuer;
  uint8_t start_date[8] = {};
  uint8_t end_date[8] = {};
  ByteView subject;
  ByteView id;  // the certificate's subject key identifier
  ByteView public_key_info;
};

// One data object of the card's object store.
struct DataObjectInfo {
  CK_SLOT_ID slot_id = 0;
  ByteView label;
  ByteView application;
  ByteView value;
  ByteView object_id;
};

// The secret of a key agreement.
struct DerivedKeyInfo {
  CK_SLOT_ID slot_id = 0;
  ByteView value;
  ByteView label;
  // From the caller's template: a sensitive or unextractable key never
  // shows its value.
  bool sensitive = false;
  bool extractable = true;
};

}  // namespace lumvarin
