#include "cryptoki/slots.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "cryptoki/entry.h"
#include "cryptoki/module_state.h"
#include "cryptoki/session.h"

namespace lumvarin {

namespace {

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

std::timed_mutex& RefreshLock() {
  static std::timed_mutex lock;
  return lock;
}

CK_RV RefreshSlots(std::unique_lock<std::timed_mutex>& refresh) {
  ModuleState& state = State();
  DeviceList devices;
  {
    RegistryLock registry(ModuleLock());
    devices = state.devices;
  }
  bool context_up = false;
  for (const auto& device : devices) context_up |= device->EstablishContext();
  {
    RegistryLock registry(ModuleLock());
    if (context_up) state.context_flag = ModuleState::kContextUp;
    if (state.context_flag != ModuleState::kContextUp) {
      refresh.unlock();
      return CKR_DEVICE_ERROR;
    }
  }

  // The readers become slots; no card is asked yet.
  std::vector<ModuleState::EnumeratedSlot> enumerated;
  for (const auto& device : devices) device->ClearReaderTypes();
  CK_SLOT_ID base = 256;
  for (const auto& device : devices) {
    const SlotList slots = device->EnumerateSlots(base);
    for (const auto& slot : slots) enumerated.push_back({device, slot});
    base += 256 * slots.size();
  }
  state.last_enumeration = enumerated;

  // Each card is asked under its own card lock only, so that listings of
  // other threads run beside this one. A card that is busy, or has stopped
  // answering, in another call's command (or another listing's) must not
  // hold up the listing of every slot: its slot keeps what it listed
  // before, and a slot another listing is still connecting is waited for
  // at most kRefreshWait, then left to that listing.
  refresh.unlock();
  struct Listed {
    std::shared_ptr<Slot> slot;
    TokenObjectList objects;
  };
  std::vector<Listed> listed;
  const auto deadline = std::chrono::steady_clock::now() + kRefreshWait;
  for (const auto& [device, slot] : enumerated) {
    std::unique_lock<std::mutex> card(slot->card_lock, std::try_to_lock);
    while (!card.owns_lock() && !slot->connected.load() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)card.try_lock();
    }
    if (!card.owns_lock() || slot->removed.load()) continue;
    device->ConnectSlot(*slot);
    listed.push_back({slot, device->ListPublicObjects(0, slot->slot_id, slot->record)});
  }

  refresh.lock();
  CK_RV result = CKR_OK;
  std::vector<std::shared_ptr<Slot>> replaced;
  {
    RegistryLock registry(ModuleLock());
    // C_Initialize made new devices meanwhile: these slots are not theirs.
    if (state.devices != devices) {
      refresh.unlock();
      return CKR_OK;
    }
    auto previous = std::move(state.slots);
    state.slots.clear();
    const auto ours = [&](const std::shared_ptr<Slot>& slot) {
      return std::ranges::any_of(listed, [&](const Listed& entry) { return entry.slot == slot; });
    };
    // The registry holds the slots of the latest enumeration, which may be
    // another listing's, but for those still being connected. A slot that
    // this listing did not list and that was in the registry before keeps
    // its objects.
    std::set<CK_SLOT_ID> kept;
    for (const auto& [device, slot] : state.last_enumeration) {
      if (!slot->connected.load() || !state.slots.emplace(slot->slot_id, slot).second) continue;
      auto it = previous.find(slot->slot_id);
      if (!ours(slot) && it != previous.end() && it->second == slot) kept.insert(slot->slot_id);
    }
    state.registry.RemoveTokenObjects(kept);
    for (const auto& [slot, objects] : listed) {
      auto it = state.slots.find(slot->slot_id);
      if (it == state.slots.end() || it->second != slot) continue;  // enumerated out since
      std::vector<const TokenObject*> created = CreatedStoreObjects(slot->slot_id);
      for (const auto& object : objects) {
        if (!object || ListedAlready(*object, created)) continue;
        object->slot_id = slot->slot_id;
        if (CK_RV rv = FileObject(object, 0); rv != CKR_OK) result = rv;
      }
    }
    state.slots_listed = true;
    // A slot the rebuild did not keep lost its card (or its reader): the
    // sessions still on it are closed at their next call, and its login
    // ends with them.
    for (const auto& [id, slot] : previous) {
      auto it = state.slots.find(id);
      if (it != state.slots.end() && it->second == slot) continue;
      slot->removed = true;
      if (slot->private_listed) {
        state.registry.RemoveOwnedBy(SlotLoginOwner(slot->slot_id));
        slot->private_listed = false;
      }
      replaced.push_back(slot);
    }
  }
  refresh.unlock();
  ForgetIdlePins(replaced);
  return result;
}

CK_RV ListSlotsIfUnlisted() {
  const auto unlisted = [] {
    RegistryLock registry(ModuleLock());
    return State().init_count != 0 && !State().slots_listed;
  };
  if (!unlisted()) return CKR_OK;
  std::unique_lock<std::timed_mutex> refresh(RefreshLock());
  return unlisted() ? RefreshSlots(refresh) : CKR_OK;
}

void CheckCardEvents() {
  ModuleState& state = State();
  DeviceList devices;
  {
    RegistryLock registry(ModuleLock());
    if (state.init_count == 0 || !state.slots_listed) return;
    const auto now = std::chrono::steady_clock::now();
    if (state.last_card_events != std::chrono::steady_clock::time_point{} &&
        now - state.last_card_events < state.card_event_interval) {
      return;
    }
    state.last_card_events = now;
    devices = state.devices;
  }
  std::unique_lock<std::timed_mutex> refresh(RefreshLock(), std::try_to_lock);
  if (!refresh.owns_lock()) return;  // that refresh answers the same question
  bool enumerate = false;
  for (const auto& device : devices) enumerate |= device->NoteCardEvents();
  {
    // The login of a token whose card is gone ends with the card.
    RegistryLock registry(ModuleLock());
    for (const auto& [id, slot] : state.slots) {
      if (!slot->removed.load() || !slot->private_listed) continue;
      state.registry.RemoveOwnedBy(SlotLoginOwner(id));
      slot->private_listed = false;
    }
  }
  if (enumerate) (void)RefreshSlots(refresh);
}

void ForgetIdlePin(const std::shared_ptr<Slot>& slot) {
  if (!slot) return;
  std::unique_lock<std::mutex> card(slot->card_lock, std::defer_lock);
  if (!slot->removed.load()) {
    card.lock();
  } else if (!card.try_lock()) {
    // The card is gone and a command still runs on the slot: not waited
    // for. The device wipes the PIN when it closes that connection, once
    // the command is done.
    return;
  }
  std::shared_ptr<Device> device;
  {
    // A login that came in since the slot went idle keeps its PIN.
    RegistryLock registry(ModuleLock());
    if (!slot->removed.load() && SlotHasLoggedInSession(slot)) return;
    device = FindDeviceByType(slot->device_type);
  }
  if (device) {
    (void)device->ForgetPin(0, 0, slot->record);
  } else {
    slot->record.ClearPinCache();
  }
}

void ForgetIdlePins(const std::vector<std::shared_ptr<Slot>>& slots) {
  for (const auto& slot : slots) ForgetIdlePin(slot);
}

}  // namespace lumvarin
