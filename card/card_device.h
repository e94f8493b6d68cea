// The generic PC/SC device: it enumerates readers into slots and answers every
// card operation with CKR_FUNCTION_NOT_SUPPORTED. Card families derive from it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "card/device.h"
#include "card/handler.h"

namespace lumvarin {

// Which device family took each reader (1-based index) at the last
// enumeration; a taken reader is skipped by later devices.
using ReaderTypeMap = std::map<uint32_t, DeviceTypeCode>;
ReaderTypeMap& ProcessReaderTypes();

// Writes the first min(bytes, width/2) bytes as lowercase hex into field and
// blanks the rest of it, two spaces per missing byte. No terminator.
void HexEncodePadded(std::span<const uint8_t> bytes, std::span<char> field);

// Copies text into a fixed field up to its first NUL, cut to the field, and
// fills the rest with spaces.
void CopyBlankPadded(std::span<const uint8_t> text, std::span<uint8_t> field);

class CardDevice : public Device {
 public:
  CardDevice();
  ~CardDevice() override = default;

  DeviceTypeCode GetType() const override { return type_; }
  bool EstablishContext() override;
  void ReleaseContext() override;
  void ClearReaderTypes() override;
  // Disconnects the slots of the previous enumeration, except a slot whose
  // card did not change and that someone besides this device still holds (an
  // open session): it keeps its connection, record and slot id.
  SlotList EnumerateSlots(CK_SLOT_ID base) override;
  void ConnectSlot(Slot& slot) override;
  bool NoteCardEvents() override;

  [[nodiscard]] CK_RV GetTokenInfo(CK_SLOT_ID slot_id, SlotRecord& record,
                                   CK_TOKEN_INFO* info) override;
  TokenObjectList ListPublicObjects(CK_SESSION_HANDLE owner, CK_SLOT_ID slot_id,
                                    SlotRecord& record) override;
  TokenObjectList ListPrivateObjects(CK_SESSION_HANDLE owner, CK_SLOT_ID slot_id,
                                     SlotRecord& record, TokenObjectList public_objects) override;
  [[nodiscard]] CK_RV ReservedOperation8(CK_ULONG unused_word1, CK_ULONG unused_word2) override;
  [[nodiscard]] CK_RV ReservedOperation9() override;
  [[nodiscard]] CK_RV Login(CK_USER_TYPE user_type, std::span<const uint8_t> pin,
                            SlotRecord& record) override;
  [[nodiscard]] CK_RV ForgetPin(CK_ULONG unused_word1, CK_ULONG unused_word2,
                                SlotRecord& record) override;
  [[nodiscard]] CK_RV SetPin(std::span<const uint8_t> old_pin, std::span<const uint8_t> new_pin,
                             SlotRecord& record) override;
  [[nodiscard]] CK_RV RegenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                        ApplicationReference application,
                                        std::vector<uint8_t>& ec_point,
                                        std::vector<uint8_t>& key_id) override;
  [[nodiscard]] CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                      std::span<const uint8_t> ec_params,
                                      std::shared_ptr<TokenObject>& public_key,
                                      std::shared_ptr<TokenObject>& private_key) override;
  [[nodiscard]] CK_RV DigestInit(const CK_MECHANISM* mechanism,
                   std::unique_ptr<DigestOperation>& operation) override;
  [[nodiscard]] CK_RV SignInit(const CK_MECHANISM* mechanism, std::shared_ptr<Slot> slot,
                 ApplicationReference application,
                 std::unique_ptr<SignOperation>& operation) override;
  [[nodiscard]] CK_RV VerifyInit(const CK_MECHANISM* mechanism, std::shared_ptr<TokenObject> public_key,
                   std::unique_ptr<VerifyOperation>& operation) override;
  [[nodiscard]] CK_RV DeriveKey(const CK_MECHANISM* mechanism, SlotRecord& record,
                                std::shared_ptr<TokenObject> base_key,
                                std::span<const CK_ATTRIBUTE> key_template,
                                std::shared_ptr<TokenObject>& derived_key) override;
  [[nodiscard]] CK_RV CreateObject(SlotRecord& record,
                                   std::span<const CK_ATTRIBUTE> object_template,
                                   TokenObjectList& certificates, TokenObjectList& public_keys,
                                   TokenObjectList& data_objects,
                                   std::shared_ptr<TokenObject>& created) override;
  [[nodiscard]] CK_RV DestroyObject(SlotRecord& record, TokenObjectList& certificates,
                                    TokenObjectList& public_keys, TokenObjectList& data_objects,
                                    std::shared_ptr<TokenObject> object) override;

  void SetRecogniser(Handler* recogniser) { recogniser_ = recogniser; }

 protected:
  explicit CardDevice(DeviceTypeCode type);

 private:
  // Decides whether slot survives a re-enumeration that lists readers.
  bool KeepsConnection(size_t position, const std::vector<std::string>& readers) const;
  // A slot for reader index, not connected yet.
  static std::shared_ptr<Slot> NewSlot(uint32_t index, const char* name, CK_SLOT_ID base);
  // Drops slot from this device's enumeration: its connection is closed now
  // when card holds its card lock, else once the command holding it is done.
  void Retire(const std::shared_ptr<Slot>& slot, const std::unique_lock<std::mutex>& card);
  // Closes the connections of retired slots whose card lock is free.
  void CloseRetired();

  DeviceTypeCode type_;
  SlotList slots_;
  std::vector<std::string> slot_readers_;  // the reader name of each slot
  // The slot id of each slot without its token bit, which ConnectSlot may
  // be setting under the card lock alone.
  std::vector<CK_SLOT_ID> slot_bases_;
  // Slots an enumeration dropped while a command held their card lock: that
  // command still uses the connection, so it is closed by a later
  // enumeration that finds the lock free (or by ReleaseContext).
  SlotList retired_;
  Handler* recogniser_ = nullptr;  // not owned; none for the generic device
};

}  // namespace lumvarin
