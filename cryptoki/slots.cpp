#include "cryptoki/slots.h"

#include <algorithm>
#include <vector>

#include "cryptoki/module_state.h"
#include "cryptoki/session.h"

namespace lumvarin {

namespace {

bool IsLoggedIn(CK_STATE state) {
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS ||
         state == CKS_RW_SO_FUNCTIONS;
}

void ForgetPin(const std::shared_ptr<Slot>& slot) {
  if (auto device = FindDeviceByType(slot->device_type)) {
    (void)device->ForgetPin(0, 0, slot->record);
  } else {
    slot->record.ClearPinCache();
  }
}

// The store objects of the slot that sessions created and still hold: the
// refresh lists their entries again.
std::vector<const TokenObject*> CreatedStoreObjects(CK_SLOT_ID slot_id) {
  std::vector<const TokenObject*> created;
  for (const auto& object : State().registry.objects()) {
    if (object && object->owner != 0 && object->slot_id == slot_id &&
        !object->store_entry.empty()) {
      created.push_back(object.get());
    }
  }
  return created;
}

// A listed object that is the entry of one of the created objects: that
// object stands for it, and each created object stands for one entry.
bool ListedAlready(const TokenObject& listed, std::vector<const TokenObject*>& created) {
  if (listed.store_entry.empty()) return false;
  auto it = std::ranges::find_if(created, [&](const TokenObject* object) {
    return object->store_entry == listed.store_entry &&
           object->ObjectClass() == listed.ObjectClass();
  });
  if (it == created.end()) return false;
  created.erase(it);
  return true;
}

}  // namespace

std::shared_ptr<Device> FindDeviceByType(DeviceTypeCode type) {
  for (const auto& device : State().devices) {
    if (device->GetType() == type) return device;
  }
  return nullptr;
}

CK_RV RefreshSlots() {
  ModuleState& state = State();
  auto previous = std::move(state.slots);
  state.slots.clear();
  state.registry.RemoveOwnedBy(0);
  for (const auto& device : state.devices) device->ClearReaderTypes();

  CK_RV result = CKR_OK;
  CK_SLOT_ID base = 256;
  for (const auto& device : state.devices) {
    const SlotList slots = device->EnumerateSlots(base);
    for (const auto& slot : slots) {
      state.slots.emplace(slot->slot_id, slot);
      std::vector<const TokenObject*> created = CreatedStoreObjects(slot->slot_id);
      for (const auto& object : device->ListPublicObjects(0, slot->slot_id, slot->record)) {
        if (!object || ListedAlready(*object, created)) continue;
        object->slot_id = slot->slot_id;
        if (CK_RV rv = FileObject(object, 0); rv != CKR_OK) result = rv;
      }
    }
    if (!slots.empty()) base = (slots.back()->slot_id & 0xFF00) + 256;
  }

  // A record that was rebuilt takes no PIN along; the one it replaces, still
  // held by the sessions opened on it, forgets its PIN now.
  for (const auto& [id, slot] : previous) {
    auto it = state.slots.find(id);
    if (it == state.slots.end() || it->second != slot) ForgetPin(slot);
  }
  return result;
}

void ForgetPinUnlessLoggedIn(CK_SLOT_ID slot_id, const std::shared_ptr<Slot>& slot) {
  if (!slot) return;
  for (const auto& [handle, session] : State().sessions) {
    if (session->slot_id == slot_id && IsLoggedIn(session->state)) return;
  }
  ForgetPin(slot);
}

void ForgetEveryPin() {
  for (const auto& [id, slot] : State().slots) ForgetPin(slot);
}

}  // namespace lumvarin
