// The device of the Brevanta card family, and the recogniser of its cards.
#pragma once

#include "card/card_device.h"
#include "card/handler.h"

namespace lumvarin {

// Token information, PIN handling, object listing, digests, signing, key
// generation, key agreement and object management of the card are not built
// yet; until they are, the operations answer as the generic device does
// (CKR_FUNCTION_NOT_SUPPORTED, empty object lists).
class CardBrevanta : public CardDevice, public AbstractHandler {
 public:
  CardBrevanta();

  // Reader types are cleared once per enumeration, by the generic device.
  void ClearReaderTypes() override {}

  CK_RV ReservedOperation8(CK_ULONG first, CK_ULONG second) override;
  CK_RV ReservedOperation9() override;

  // SELECT card manager, GET DATA (serial), then the key applications in scan
  // order up to the first one the card selects.
  bool Recognise(SlotRecord& record) override;

  // Token information and the user PIN (card/token_pin.cpp).
  CK_RV GetTokenInfo(CK_SLOT_ID slot_id, SlotRecord& record, CK_TOKEN_INFO* info) override;
  CK_RV Login(CK_USER_TYPE user_type, std::span<const uint8_t> pin, SlotRecord& record) override;
  // Wipes the cached PIN and, when the card may still be verified with it,
  // resets the card so that it no longer is.
  CK_RV ForgetPin(CK_ULONG first, CK_ULONG second, SlotRecord& record) override;
  CK_RV SetPin(std::span<const uint8_t> old_pin, std::span<const uint8_t> new_pin,
               SlotRecord& record) override;

  // The data objects, certificates and certified public keys of the card's
  // object store (card/public_listing.cpp).
  TokenObjectList ListPublicObjects(CK_SESSION_HANDLE owner, CK_SLOT_ID slot_id,
                                    SlotRecord& record) override;
  // The key objects of the key applications, read with the cached PIN
  // (card/private_listing.cpp).
  TokenObjectList ListPrivateObjects(CK_SESSION_HANDLE owner, CK_SLOT_ID slot_id,
                                     SlotRecord& record, TokenObjectList public_objects) override;
};

}  // namespace lumvarin
