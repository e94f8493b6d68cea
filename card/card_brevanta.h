// The device of the Brevanta card family, and the recogniser of its cards.
#pragma once

#include <cstdint>
#include <memory>

#include "card/card_device.h"
#include "card/handler.h"

namespace lumvarin {

class CardBrevanta : public CardDevice, public AbstractHandler {
 public:
  CardBrevanta();

  // Reader types are cleared once per enumeration, by the generic device.
  void ClearReaderTypes() override {}

  [[nodiscard]] CK_RV ReservedOperation8(CK_ULONG unused_word1, CK_ULONG unused_word2) override;
  [[nodiscard]] CK_RV ReservedOperation9() override;

  // SELECT card manager, GET DATA (serial), then the key applications in scan
  // order up to the first one the card selects.
  bool Recognise(SlotRecord& record) override;

  // Token information and the user PIN (card/token_pin.cpp).
  [[nodiscard]] CK_RV GetTokenInfo(CK_SLOT_ID slot_id, SlotRecord& record,
                                   CK_TOKEN_INFO* info) override;
  [[nodiscard]] CK_RV Login(CK_USER_TYPE user_type, std::span<const uint8_t> pin,
                            SlotRecord& record) override;
  // Wipes the cached PIN and, when the card may still be verified with it,
  // resets the card so that it no longer is.
  [[nodiscard]] CK_RV ForgetPin(CK_ULONG unused_word1, CK_ULONG unused_word2,
                                SlotRecord& record) override;
  [[nodiscard]] CK_RV SetPin(std::span<const uint8_t> old_pin, std::span<const uint8_t> new_pin,
                             SlotRecord& record) override;

  // The data objects, certificates and certified public keys of the card's
  // object store (card/public_listing.cpp).
  TokenObjectList ListPublicObjects(CK_SESSION_HANDLE owner, CK_SLOT_ID slot_id,
                                    SlotRecord& record) override;
  // The key objects of the key applications, read with the cached PIN
  // (card/private_listing.cpp).
  TokenObjectList ListPrivateObjects(CK_SESSION_HANDLE owner, CK_SLOT_ID slot_id,
                                     SlotRecord& record, TokenObjectList public_objects) override;

  // Digests on the host; signatures by the card over a host hash; host
  // verification (card/card_crypto.cpp).
  [[nodiscard]] CK_RV DigestInit(const CK_MECHANISM* mechanism,
                   std::unique_ptr<DigestOperation>& operation) override;
  [[nodiscard]] CK_RV SignInit(const CK_MECHANISM* mechanism, std::shared_ptr<Slot> slot,
                 ApplicationReference application,
                 std::unique_ptr<SignOperation>& operation) override;
  [[nodiscard]] CK_RV VerifyInit(const CK_MECHANISM* mechanism, std::shared_ptr<TokenObject> public_key,
                   std::unique_ptr<VerifyOperation>& operation) override;

  // Key pairs made on the card and key agreement (card/key_generation.cpp).
  [[nodiscard]] CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                      std::span<const uint8_t> ec_params,
                                      std::shared_ptr<TokenObject>& public_key,
                                      std::shared_ptr<TokenObject>& private_key) override;
  [[nodiscard]] CK_RV RegenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                        ApplicationReference application,
                                        std::vector<uint8_t>& ec_point,
                                        std::vector<uint8_t>& key_id) override;
  [[nodiscard]] CK_RV DeriveKey(const CK_MECHANISM* mechanism, SlotRecord& record,
                                std::shared_ptr<TokenObject> base_key,
                                std::span<const CK_ATTRIBUTE> key_template,
                                std::shared_ptr<TokenObject>& derived_key) override;

  // Certificates and data objects in the object store
  // (card/object_management.cpp).
  [[nodiscard]] CK_RV CreateObject(SlotRecord& record,
                                   std::span<const CK_ATTRIBUTE> object_template,
                                   TokenObjectList& certificates, TokenObjectList& public_keys,
                                   TokenObjectList& data_objects,
                                   std::shared_ptr<TokenObject>& created) override;
  [[nodiscard]] CK_RV DestroyObject(SlotRecord& record, TokenObjectList& certificates,
                                    TokenObjectList& public_keys, TokenObjectList& data_objects,
                                    std::shared_ptr<TokenObject> object) override;

};

}  // namespace lumvarin
