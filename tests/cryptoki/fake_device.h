// A scripted stand-in for the card layer: answers CKR_FUNCTION_NOT_SUPPORTED
// to every card operation unless a test sets something else, and records the
// context calls the Cryptoki layer makes.
#pragma once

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

  DeviceTypeCode GetType() const override { return type_; }
  bool EstablishContext() override {
    ++establish_calls;
    Note("establish");
    return establish_answer;
  }
  void ReleaseContext() override {
    ++release_calls;
    Note("release");
  }
  void ClearReaderTypes() override {}
  SlotList EnumerateSlots(CK_SLOT_ID) override { return {}; }
  CK_RV GetTokenInfo(CK_SLOT_ID, SlotRecord&, CK_TOKEN_INFO*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  TokenObjectList ListPublicObjects(CK_SESSION_HANDLE, CK_SLOT_ID, SlotRecord&) override {
    return {};
  }
  TokenObjectList ListPrivateObjects(CK_SESSION_HANDLE, CK_SLOT_ID, SlotRecord&,
                                     TokenObjectList) override {
    return {};
  }
  CK_RV ReservedOperation8(CK_ULONG, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV ReservedOperation9() override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV Login(CK_USER_TYPE, std::span<const uint8_t>, SlotRecord&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV ForgetPin(CK_ULONG, CK_ULONG, SlotRecord&) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV SetPin(std::span<const uint8_t>, std::span<const uint8_t>, SlotRecord&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV RegenerateKeyPair(const CK_MECHANISM*, SlotRecord&, ApplicationReference,
                          std::vector<uint8_t>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV GenerateKeyPair(const CK_MECHANISM*, SlotRecord&, std::span<const uint8_t>,
                        std::shared_ptr<TokenObject>&, std::shared_ptr<TokenObject>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV DigestInit(const CK_MECHANISM*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_ULONG GetDigestLength() override { return 0; }
  CK_RV DigestUpdate(std::span<const uint8_t>) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV DigestFinal(CK_ULONG*, CK_BYTE*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV SignInit(const CK_MECHANISM*, SlotRecord&, ApplicationReference) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV SignUpdate(std::span<const uint8_t>) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV SignFinal(CK_BYTE*, CK_ULONG*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV VerifyInit(const CK_MECHANISM*, std::shared_ptr<TokenObject>) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV VerifyUpdate(std::span<const uint8_t>) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV VerifyFinal(std::span<const uint8_t>) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV DeriveKey(const CK_MECHANISM*, SlotRecord&, std::shared_ptr<TokenObject>,
                  std::span<const CK_ATTRIBUTE>, std::shared_ptr<TokenObject>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV CreateObject(SlotRecord&, std::span<const CK_ATTRIBUTE>, TokenObjectList&,
                     TokenObjectList&, TokenObjectList&, std::shared_ptr<TokenObject>&) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV DestroyObject(SlotRecord&, TokenObjectList&, TokenObjectList&, TokenObjectList&,
                      std::shared_ptr<TokenObject>) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }

 private:
  void Note(const char* call) {
    if (log != nullptr) log->push_back(name_ + " " + call);
  }

  std::string name_;
  DeviceTypeCode type_;
};

}  // namespace lumvarin::test
