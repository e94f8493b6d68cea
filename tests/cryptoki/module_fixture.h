// Puts the module state back to "just loaded" around every test, with a
// device factory the test controls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cryptoki/module_state.h"
#include "cryptoki/session.h"
#include "tests/cryptoki/fake_device.h"

namespace lumvarin::test {

inline void ResetModule() {
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  ModuleState& state = State();
  state.sessions.clear();
  state.slots.clear();
  state.registry = ObjectRegistry{};
  state.devices.clear();
  state.make_devices = nullptr;
  state.context_flag = 0;
  state.slots_listed = false;
  state.init_count = 0;
  state.initialised = false;
  // Every slot call asks the devices for card events.
  state.card_event_interval = std::chrono::milliseconds(0);
  state.last_card_events = {};
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModule();
    State().make_devices = [this] {
      ++factory_calls;
      DeviceList list{std::make_shared<FakeDevice>("card" + std::to_string(factory_calls)),
                      std::make_shared<FakeDevice>("generic" + std::to_string(factory_calls),
                                                   kDeviceTypeGeneric)};
      for (auto& device : list) static_cast<FakeDevice&>(*device).log = &log;
      return list;
    };
  }
  void TearDown() override { ResetModule(); }

  static FakeDevice& Fake(const std::shared_ptr<Device>& device) {
    return static_cast<FakeDevice&>(*device);
  }

  // Enters a session on slot_id straight into the registry.
  std::shared_ptr<Session> AddSession(CK_SLOT_ID slot_id, CK_STATE state = CKS_RW_PUBLIC_SESSION) {
    auto session = std::make_shared<Session>();
    EXPECT_EQ(NewSessionHandle(&session->handle), static_cast<CK_RV>(CKR_OK));
    session->slot_id = slot_id;
    session->state = state;
    State().sessions[session->handle] = session;
    return session;
  }

  // Files an object of the slot in the registry.
  std::shared_ptr<TokenObject> AddObject(CK_SLOT_ID slot_id, CK_SESSION_HANDLE owner) {
    auto object = std::make_shared<TokenObject>();
    object->slot_id = slot_id;
    EXPECT_EQ(FileObject(object, owner), static_cast<CK_RV>(CKR_OK));
    return object;
  }

  int factory_calls = 0;
  std::vector<std::string> log;
};

}  // namespace lumvarin::test
