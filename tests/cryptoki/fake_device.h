// A scripted stand-in for the card layer: answers CKR_FUNCTION_NOT_SUPPORTED
// to every card operation unless a test sets something else, and records the
// context calls the Cryptoki layer makes. Its records may be written from
// several threads at once (sessions of different slots run side by side).
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "card/device.h"
#include "card/token_object.h"

namespace lumvarin::test {

class FakeDevice : public Device {
 public:
  explicit FakeDevice(std::string name = "device", DeviceTypeCode type = kDeviceTypeBrevanta)
      : name_(std::move(name)), type_(type) {}

  // Receives "<name> <call>" for every context call, when set.
  std::vector<std::string>* log = nullptr;
  bool establish_answer = true;
  int establish_calls = 0;
  int release_calls = 0;

  // Readers this device takes at enumeration: true for one with a card.
  std::vector<bool> readers;
  // Hands out the slots of the previous enumeration again (records kept).
  bool keep_slots = false;
  SlotList slots;  // of the last enumeration
  std::function<TokenObjectList(CK_SLOT_ID)> public_objects;
  std::function<TokenObjectList(CK_SLOT_ID)> private_objects;
  TokenObjectList private_objects_given;  // the last ListPrivateObjects argument
  CK_RV login_answer = CKR_OK;
  CK_RV set_pin_answer = CKR_OK;
  CK_RV token_info_answer = CKR_OK;
  std::vector<Bytes> pins;          // PIN bytes of every Login and SetPin (old, new)
  std::vector<SlotRecord*> forgot;  // records of every ForgetPin
  // Run at the start of every Login and ListPrivateObjects, before the
  // device's own records are touched: a test holds a call there.
  std::function<void()> login_hook;
  std::function<void()> private_listing_hook;

  DeviceTypeCode GetType() const override { return type_; }
  bool EstablishContext() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++establish_calls;
    Note("establish");
    return establish_answer;
  }
  void ReleaseContext() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++release_calls;
    Note("release");
  }
  void ClearReaderTypes() override { Note("clear"); }
  SlotList EnumerateSlots(CK_SLOT_ID base) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Note("enumerate " + std::to_string(base));
    if (keep_slots && !slots.empty()) return slots;
    slots.clear();
    for (size_t i = 0; i < readers.size(); ++i) {
      auto slot = std::make_shared<Slot>();
      slot->slot_id = base + 256 * i + (readers[i] ? 1 : 0);
      slot->device_type = readers[i] ? kDeviceTypeBrevanta : kDeviceTypeGeneric;
      slot->record.reader_index = static_cast<uint32_t>(i + 1);
      slots.push_back(slot);
    }
    return slots;
  }
  // Its slots are made connected.
  void ConnectSlot(Slot&) override {}
  // The answer of NoteCardEvents, and how often it was asked.
  bool card_events_answer = false;
  int card_events_calls = 0;
  bool NoteCardEvents() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++card_events_calls;
    return card_events_answer;
  }
  [[nodiscard]] CK_RV GetTokenInfo(CK_SLOT_ID, SlotRecord&, CK_TOKEN_INFO* info) override {
    if (token_info_answer == CKR_OK) {
      std::memcpy(info->label, "fake token", 10);
      info->flags = CKF_TOKEN_INITIALIZED;
      info->ulMaxSessionCount = 4;
    } else {
      info->label[0] = '!';  // a device that fails part-way
    }
    return token_info_answer;
  }
  TokenObjectList ListPublicObjects(CK_SESSION_HANDLE, CK_SLOT_ID slot_id, SlotRecord&) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Note("public " + std::to_string(slot_id));
    return public_objects ? public_objects(slot_id) : TokenObjectList{};
  }
  TokenObjectList ListPrivateObjects(CK_SESSION_HANDLE, CK_SLOT_ID slot_id, SlotRecord&,
                                     TokenObjectList given) override {
    if (private_listing_hook) private_listing_hook();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Note("private " + std::to_string(slot_id));
    private_objects_given = std::move(given);
    return private_objects ? private_objects(slot_id) : TokenObjectList{};
  }
  [[nodiscard]] CK_RV ReservedOperation8(CK_ULONG, CK_ULONG) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  [[nodiscard]] CK_RV ReservedOperation9() override { return CKR_FUNCTION_NOT_SUPPORTED; }
  [[nodiscard]] CK_RV Login(CK_USER_TYPE, std::span<const uint8_t> pin, SlotRecord&) override {
    if (login_hook) login_hook();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Note("login");
    pins.emplace_back(pin.begin(), pin.end());
    return login_answer;
  }
  [[nodiscard]] CK_RV ForgetPin(CK_ULONG, CK_ULONG, SlotRecord& record) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Note("forget");
    forgot.push_back(&record);
    return CKR_OK;
  }
  [[nodiscard]] CK_RV SetPin(std::span<const uint8_t> old_pin, std::span<const uint8_t> new_pin,
                             SlotRecord&) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Note("set pin");
    pins.emplace_back(old_pin.begin(), old_pin.end());
    pins.emplace_back(new_pin.begin(), new_pin.end());
    return set_pin_answer;
  }
  [[nodiscard]] CK_RV RegenerateKeyPair(const CK_MECHANISM*, SlotRecord&, ApplicationReference,
                                        std::vector<uint8_t>&, std::vector<uint8_t>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  [[nodiscard]] CK_RV GenerateKeyPair(const CK_MECHANISM*, SlotRecord&, std::span<const uint8_t>,
                                      std::shared_ptr<TokenObject>&,
                                      std::shared_ptr<TokenObject>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  [[nodiscard]] CK_RV DigestInit(const CK_MECHANISM*, std::unique_ptr<DigestOperation>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  [[nodiscard]] CK_RV SignInit(const CK_MECHANISM*, std::shared_ptr<Slot>, ApplicationReference,
                               std::unique_ptr<SignOperation>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  [[nodiscard]] CK_RV VerifyInit(const CK_MECHANISM*, std::shared_ptr<TokenObject>,
                                 std::unique_ptr<VerifyOperation>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  [[nodiscard]] CK_RV DeriveKey(const CK_MECHANISM*, SlotRecord&, std::shared_ptr<TokenObject>,
                                std::span<const CK_ATTRIBUTE>,
                                std::shared_ptr<TokenObject>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  [[nodiscard]] CK_RV CreateObject(SlotRecord&, std::span<const CK_ATTRIBUTE>, TokenObjectList&,
                                   TokenObjectList&, TokenObjectList&,
                                   std::shared_ptr<TokenObject>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  [[nodiscard]] CK_RV DestroyObject(SlotRecord&, TokenObjectList&, TokenObjectList&,
                                    TokenObjectList&, std::shared_ptr<TokenObject>) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }

 private:
  // Devices of one list share the log.
  void Note(const std::string& call) {
    static std::mutex log_lock;
    std::lock_guard<std::mutex> lock(log_lock);
    if (log != nullptr) log->push_back(name_ + " " + call);
  }

  std::recursive_mutex mutex_;

  std::string name_;
  DeviceTypeCode type_;
};

}  // namespace lumvarin::test
