// The device of the Brevanta card family, and the recogniser of its cards.
#pragma once

#include <cstdint>
#include <memory>

#include "card/card_device.h"
#include "card/handler.h"
#include "card/operation_hash.h"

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
  [[nodiscard]] CK_RV DigestInit(const CK_MECHANISM* mechanism) override;
  CK_ULONG GetDigestLength() override;
  [[nodiscard]] CK_RV DigestUpdate(std::span<const uint8_t> data) override;
  [[nodiscard]] CK_RV DigestFinal(CK_ULONG* length, CK_BYTE* digest) override;
  [[nodiscard]] CK_RV SignInit(const CK_MECHANISM* mechanism, SlotRecord& record,
                               ApplicationReference application) override;
  [[nodiscard]] CK_RV SignUpdate(std::span<const uint8_t> data) override;
  [[nodiscard]] CK_RV SignFinal(CK_BYTE* signature, CK_ULONG* length) override;
  [[nodiscard]] CK_RV VerifyInit(const CK_MECHANISM* mechanism,
                                 std::shared_ptr<TokenObject> public_key) override;
  [[nodiscard]] CK_RV VerifyUpdate(std::span<const uint8_t> data) override;
  [[nodiscard]] CK_RV VerifyFinal(std::span<const uint8_t> signature) override;

  // Key pairs made on the card and key agreement (card/key_generation.cpp).
  [[nodiscard]] CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                      std::span<const uint8_t> ec_params,
                                      std::shared_ptr<TokenObject>& public_key,
                                      std::shared_ptr<TokenObject>& private_key) override;
  [[nodiscard]] CK_RV RegenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                        ApplicationReference application,
                                        std::vector<uint8_t>& ec_point) override;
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

 private:
  // The hash a signature or verification is over: computed by the host, or
  // given by the caller through the updates.
  struct HashInput {
    static constexpr size_t kCapacity = 64;
    bool host_hashing = false;
    uint8_t bytes[kCapacity] = {};
    size_t length = 0;

    void Reset(bool hashing);
  };
  // Feeds the update of a signature or verification.
  [[nodiscard]] static CK_RV Update(HashInput& input, OperationKind kind,
                                    std::span<const uint8_t> data);
  // Leaves the 32-byte hash in input.bytes.
  [[nodiscard]] static CK_RV Finish(HashInput& input, OperationKind kind);

  HashInput sign_input_;
  SlotRecord* sign_record_ = nullptr;  // the record of the slot signed on
  uint8_t sign_key_type_byte_ = 0;     // last byte of the key's application

  HashInput verify_input_;
  std::shared_ptr<TokenObject> verify_key_;
};

}  // namespace lumvarin
