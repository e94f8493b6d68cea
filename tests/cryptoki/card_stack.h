// The module over the simulated PC/SC service with two readers, each holding
// a Brevanta card that selects its key applications, takes any PIN and signs
// with its own fill byte (so a signature tells which card made it), and the
// helpers the tests of sessions, operations and card events share.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "card/card_factory.h"
#include "card/key_application.h"
#include "pkcs11/vendor.h"
#include "tests/cryptoki/module_fixture.h"
#include "tests/support/dstu_keys.h"
#include "tests/support/pcsc_shim.h"

namespace lumvarin::test {

inline constexpr CK_BBOOL kTrue = CK_TRUE;
inline constexpr CK_BBOOL kFalse = CK_FALSE;
inline constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// A card that selects its key applications, takes any PIN and answers every
// signature with its own fill byte, so that the signature tells which card
// made it. As a real card, it signs only after a PIN was verified in the
// selected application, and a reset drops both. A signature, or any
// command, can be held until the test lets it go.
struct Card {
  BrevantaCardModel model;
  uint8_t fill = 0;
  std::mutex lock;
  std::condition_variable changed;
  bool hold = false;
  bool held = false;
  // While hold is set, holds every command, not only a signature.
  bool hold_any = false;
  bool verified = false;
  int resets = 0;

  void Reset() {
    std::lock_guard<std::mutex> l(lock);
    verified = false;
    ++resets;
  }

  Apdu operator()(const Apdu& c) {
    {
      std::unique_lock<std::mutex> l(lock);
      if (hold_any && hold) {
        held = true;
        changed.notify_all();
        changed.wait(l, [&] { return !hold; });
      }
    }
    if (c.size() >= 4 && c[1] == 0x20) {
      std::lock_guard<std::mutex> l(lock);
      verified = true;
      return {0x90, 0x00};
    }
    if (c.size() >= 4 && c[1] == 0xA4) {
      std::lock_guard<std::mutex> l(lock);
      verified = false;
    }
    if (c.size() >= 4 && c[1] == 0x2A && c[2] == 0x9E) {
      std::unique_lock<std::mutex> l(lock);
      if (!verified) return {0x69, 0x82};  // security status not satisfied
      held = true;
      changed.notify_all();
      changed.wait(l, [&] { return !hold; });
      Apdu r(66, fill);  // 64 bytes of signature, then the status word
      r[64] = 0x90;
      r[65] = 0x00;
      return r;
    }
    return model(c);
  }
};

class CardStack : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    State().make_devices = [] { return ProcessCardFactory().Create(); };
    cards_[0].fill = 0xA1;
    cards_[1].fill = 0xB2;
    for (int i = 0; i < 2; ++i) {
      shim_.readers.push_back({"Reader " + std::to_string(i), nullptr, std::nullopt, true});
      ShimCard& card = shim_.InsertCard(i);
      Card* model = &cards_[i];
      card.responder = [model](const Apdu& c) { return (*model)(c); };
      card.on_reset = [model] { model->Reset(); };
    }
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    known_ = KnownSignatures(257);
    ASSERT_GE(known_.size(), 2u);
  }
  void TearDown() override {
    (void)C_Finalize(nullptr);
    ModuleTest::TearDown();
  }

  CK_SESSION_HANDLE Open(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, kRw, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  std::shared_ptr<Session> Record(CK_SESSION_HANDLE h) { return State().sessions.at(h); }

  // A key object of the slot handed to the session.
  CK_OBJECT_HANDLE AddKey(CK_SESSION_HANDLE h, bool is_private, const Bytes& point = {}) {
    auto session = Record(h);
    auto key = AddObject(session->slot_id, 0);
    EXPECT_EQ(key->AddAttribute(CKA_PRIVATE, {is_private ? &kTrue : &kFalse, 1}), CKR_OK);
    EXPECT_EQ(key->AddAttribute(CKA_SIGN, {is_private ? &kTrue : &kFalse, 1}), CKR_OK);
    EXPECT_EQ(key->AddAttribute(CKA_VERIFY, {is_private ? &kFalse : &kTrue, 1}), CKR_OK);
    if (!point.empty()) {
      EXPECT_EQ(key->AddAttribute(CKA_EC_POINT, point), CKR_OK);
    }
    const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(0x02));
    key->key_application.assign(tag.begin(), tag.end());
    session->objects_seen[key->handle] = key;
    return key->handle;
  }
  void LogIn(CK_SESSION_HANDLE h) {
    CK_UTF8CHAR pin[] = "12345678";
    ASSERT_EQ(C_Login(h, CKU_USER, pin, 8), CKR_OK);
  }

  PcscShim shim_;
  Card cards_[2];
  std::vector<KnownSignature> known_;
};

inline CK_MECHANISM Raw() { return {CKM_LUMVARIN_DSTU4145, nullptr, 0}; }

}  // namespace lumvarin::test
