// The interface through which the Cryptoki layer drives a family of readers
// and cards. Every card-facing operation answers a CK_RV that the Cryptoki
// layer passes on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "card/slot.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

class TokenObject;  // card/token_object.h
using TokenObjectList = std::vector<std::shared_ptr<TokenObject>>;

// An application reference is the bytes of a key object's SlotDataTag.
using ApplicationReference = std::span<const uint8_t>;

// The running digest of one session.
class DigestOperation {
 public:
  virtual ~DigestOperation() = default;
  // Bytes Final writes.
  virtual CK_ULONG Length() const = 0;
  [[nodiscard]] virtual CK_RV Update(std::span<const uint8_t> data) = 0;
  // digest holds Length() bytes; *length receives their number.
  [[nodiscard]] virtual CK_RV Final(CK_BYTE* digest, CK_ULONG* length) = 0;
};

// The running signature of one session.
class SignOperation {
 public:
  virtual ~SignOperation() = default;
  // Bytes Final writes: 64 for the 257-bit key, 108 for the 431-bit one.
  virtual CK_ULONG SignatureLength() const = 0;
  [[nodiscard]] virtual CK_RV Update(std::span<const uint8_t> data) = 0;
  // signature holds SignatureLength() bytes.
  [[nodiscard]] virtual CK_RV Final(CK_BYTE* signature, CK_ULONG* length) = 0;
};

// The running verification of one session.
class VerifyOperation {
 public:
  virtual ~VerifyOperation() = default;
  // The only signature length the key accepts.
  virtual CK_ULONG SignatureLength() const = 0;
  [[nodiscard]] virtual CK_RV Update(std::span<const uint8_t> data) = 0;
  [[nodiscard]] virtual CK_RV Final(std::span<const uint8_t> signature) = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual DeviceTypeCode GetType() const = 0;

  // PC/SC context of the process; EstablishContext reports whether one is up.
  virtual bool EstablishContext() = 0;
  virtual void ReleaseContext() = 0;
  virtual void ClearReaderTypes() = 0;
  // Readers not yet taken by an earlier device become slots base, base+256…
  // Asks no card: a reader that needs a new slot gets one that is not
  // connected yet (Slot::connected false, slot id base + 256·k).
  virtual SlotList EnumerateSlots(CK_SLOT_ID base) = 0;
  // Connects a slot that EnumerateSlots made to its reader's card and
  // recognises the card: the slot id (+1 with a token) and type are set,
  // then the slot is marked connected. A connected slot is left as it is.
  // Called with the slot's card lock held, and no other lock.
  virtual void ConnectSlot(Slot& slot) = 0;
  // What became of the readers and cards of the last enumeration, asked
  // without waiting for any card: a token whose card is gone marks its slot
  // removed (the slot keeps its id); the answer is true when the slots are
  // to be enumerated again (a card came into a reader whose slot holds no
  // card, the readers changed, the PC/SC service went away, or a service
  // that was not there at the last enumeration now takes a context). A
  // slot whose card is busy with a command is not asked. Called with no
  // slot enumeration running.
  virtual bool NoteCardEvents() = 0;

  [[nodiscard]] virtual CK_RV GetTokenInfo(CK_SLOT_ID slot_id, SlotRecord& record,
                                           CK_TOKEN_INFO* info) = 0;
  virtual TokenObjectList ListPublicObjects(CK_SESSION_HANDLE owner, CK_SLOT_ID slot_id,
                                            SlotRecord& record) = 0;
  // public_objects: the slot's certificate and public-key objects.
  virtual TokenObjectList ListPrivateObjects(CK_SESSION_HANDLE owner, CK_SLOT_ID slot_id,
                                             SlotRecord& record,
                                             TokenObjectList public_objects) = 0;

  // Two operations that do no work: a plain device refuses them, a card
  // device accepts them. The two words are not read.
  [[nodiscard]] virtual CK_RV ReservedOperation8(CK_ULONG unused_word1, CK_ULONG unused_word2) = 0;
  [[nodiscard]] virtual CK_RV ReservedOperation9() = 0;

  [[nodiscard]] virtual CK_RV Login(CK_USER_TYPE user_type, std::span<const uint8_t> pin,
                                    SlotRecord& record) = 0;
  // Clears the PIN cached in record; the two words are not read.
  [[nodiscard]] virtual CK_RV ForgetPin(CK_ULONG unused_word1, CK_ULONG unused_word2,
                                        SlotRecord& record) = 0;
  [[nodiscard]] virtual CK_RV SetPin(std::span<const uint8_t> old_pin,
                                     std::span<const uint8_t> new_pin, SlotRecord& record) = 0;

  // ec_point receives the new point as a DER octet string (at most 56
  // bytes), key_id the key identifier (CKA_ID) of the new pair.
  [[nodiscard]] virtual CK_RV RegenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                                ApplicationReference application,
                                                std::vector<uint8_t>& ec_point,
                                                std::vector<uint8_t>& key_id) = 0;
  [[nodiscard]] virtual CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                              std::span<const uint8_t> ec_params,
                                              std::shared_ptr<TokenObject>& public_key,
                                              std::shared_ptr<TokenObject>& private_key) = 0;

  // Digest, signature and verification: each *Init hands out an operation
  // object that belongs to the calling session alone, so sessions never
  // share hash state, keys or a card selection.
  [[nodiscard]] virtual CK_RV DigestInit(const CK_MECHANISM* mechanism,
                           std::unique_ptr<DigestOperation>& operation) = 0;
  // The operation keeps the slot: the card work happens at the end, on the
  // slot's card, or fails with CKR_DEVICE_REMOVED once that card is gone.
  [[nodiscard]] virtual CK_RV SignInit(const CK_MECHANISM* mechanism, std::shared_ptr<Slot> slot,
                         ApplicationReference application,
                         std::unique_ptr<SignOperation>& operation) = 0;
  [[nodiscard]] virtual CK_RV VerifyInit(const CK_MECHANISM* mechanism,
                           std::shared_ptr<TokenObject> public_key,
                           std::unique_ptr<VerifyOperation>& operation) = 0;

  [[nodiscard]] virtual CK_RV DeriveKey(const CK_MECHANISM* mechanism, SlotRecord& record,
                                        std::shared_ptr<TokenObject> base_key,
                                        std::span<const CK_ATTRIBUTE> key_template,
                                        std::shared_ptr<TokenObject>& derived_key) = 0;

  // The three lists are the slot's certificates, public keys and data objects;
  // the device rewrites the card's object store from them.
  [[nodiscard]] virtual CK_RV CreateObject(SlotRecord& record,
                                           std::span<const CK_ATTRIBUTE> object_template,
                                           TokenObjectList& certificates,
                                           TokenObjectList& public_keys,
                                           TokenObjectList& data_objects,
                                           std::shared_ptr<TokenObject>& created) = 0;
  [[nodiscard]] virtual CK_RV DestroyObject(SlotRecord& record, TokenObjectList& certificates,
                                            TokenObjectList& public_keys,
                                            TokenObjectList& data_objects,
                                            std::shared_ptr<TokenObject> object) = 0;
};

using DeviceList = std::vector<std::shared_ptr<Device>>;

class DeviceFactory {
 public:
  virtual ~DeviceFactory() = default;
  virtual DeviceList Create() = 0;
};

}  // namespace lumvarin
