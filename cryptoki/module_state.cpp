#include "cryptoki/module_state.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>

#include "card/card_factory.h"
#include "card/pcsc.h"
#include "cryptoki/session.h"
#include "cryptoki/slots.h"

namespace lumvarin {

namespace {

// Handles need only be hard to confuse, not secret: the operating system's
// generator when it answers, mixed with the clock either way.
std::seed_seq::result_type SeedWord() {
  std::seed_seq::result_type word = 0;
  try {
    std::random_device device;
    word = device();
  } catch (...) {
    // No device source: the clock alone still gives distinct runs.
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return word ^ static_cast<std::seed_seq::result_type>(now) ^
         static_cast<std::seed_seq::result_type>(static_cast<uint64_t>(now) >> 32);
}

// After this many random draws hit taken handles the registry is dense, and
// the free handle next above one more random draw is taken instead, so the
// search ends after at most kMaxHandle probes.
constexpr int kRandomTries = 64;

}  // namespace

HandleGenerator::HandleGenerator() : engine_(SeedWord()) {}

CK_RV HandleGenerator::DrawFree(const std::function<bool(CK_ULONG)>& in_use, size_t used,
                                CK_ULONG* out) {
  if (used >= kMaxHandle) return CKR_HOST_MEMORY;
  for (int i = 0; i < kRandomTries; ++i) {
    const CK_ULONG h = Draw();
    if (h != 0 && !in_use(h)) {
      *out = h;
      return CKR_OK;
    }
  }
  const CK_ULONG start = Draw();
  for (CK_ULONG i = 0; i < kMaxHandle; ++i) {
    const CK_ULONG h = (start + i) % kMaxHandle + 1;
    if (!in_use(h)) {
      *out = h;
      return CKR_OK;
    }
  }
  return CKR_HOST_MEMORY;
}

void ObjectRegistry::Append(std::shared_ptr<TokenObject> object) {
  if (objects_.size() == objects_.capacity()) objects_.reserve(2 * objects_.size() + 16);
  ++handles_[object->handle];
  objects_.push_back(std::move(object));  // cannot throw after the reserve
}

void ObjectRegistry::Forget(const TokenObject& object) {
  auto it = handles_.find(object.handle);
  if (it != handles_.end() && --it->second == 0) handles_.erase(it);
}

void ObjectRegistry::RemoveIf(const std::function<bool(const TokenObject&)>& doomed) {
  auto end = std::remove_if(objects_.begin(), objects_.end(), [&](const auto& object) {
    if (!doomed(*object)) return false;
    Forget(*object);
    return true;
  });
  objects_.erase(end, objects_.end());
}

void ObjectRegistry::RemoveOwnedBy(CK_SESSION_HANDLE owner) {
  RemoveIf([&](const TokenObject& object) { return object.owner == owner; });
}

void ObjectRegistry::RemoveTokenObjects(const std::set<CK_SLOT_ID>& kept_slots) {
  RemoveIf([&](const TokenObject& object) {
    return object.owner == 0 && kept_slots.count(object.slot_id) == 0;
  });
}

bool ObjectRegistry::RemoveHandle(CK_OBJECT_HANDLE handle) {
  auto it = std::find_if(objects_.begin(), objects_.end(),
                         [&](const auto& object) { return object->handle == handle; });
  if (it == objects_.end()) return false;
  Forget(**it);
  objects_.erase(it);
  return true;
}

namespace {

// The module state lives as long as the process, never destroyed: a thread
// still in a call while the process exits finds it where it was, and a fork
// child leaves the inherited one alone.
ModuleState*& CurrentState() {
  alignas(ModuleState) static unsigned char storage[sizeof(ModuleState)];
  static ModuleState* state = new (storage) ModuleState;
  return state;
}

std::atomic<bool> g_fork_child_uninitialised{false};

// Runs in the child of every fork, before the child's code goes on, with no
// other thread. A lock held by another thread of the parent at the fork
// would never be released: the module's locks are made free again. The
// parent's PC/SC contexts and card handles are the parent's connections to
// pcscd: forgotten here without a PC/SC call, so that neither the child's
// calls nor its exit release them for the parent. The rest of the parent's
// module is forgotten at the child's C_Initialize.
void ForgetParentModuleAfterFork() noexcept {
  const bool refresh_free = RefreshLock().try_lock();
  const bool module_free = ModuleLock().try_lock();
  new (&RefreshLock()) std::timed_mutex;
  new (&ModuleLock()) std::recursive_mutex;
  ForgetPcscAfterFork();
  ForgetDevicesAfterFork(refresh_free && module_free);
  g_fork_child_uninitialised.store(true);
}

}  // namespace

ModuleState& State() { return *CurrentState(); }

std::recursive_mutex& ModuleLock() {
  static std::recursive_mutex lock;
  return lock;
}

bool ForkChildUninitialised() noexcept { return g_fork_child_uninitialised.load(); }

void StartAfreshAfterFork() {
  auto fresh = std::make_unique<ModuleState>();
  ModuleState*& state = CurrentState();
  fresh->make_devices = state->make_devices;
  fresh->inherited = state;
  state = fresh.release();
  g_fork_child_uninitialised.store(false);
}

namespace {
// Build the state when the library is loaded, so the handle generator is
// seeded at load and the lock exists before the first call.
// The process card factory is built at load too, so that no fork meets its
// construction half done.
[[maybe_unused]] const bool kBuiltAtLoad = [] {
  ModuleLock();
  ProcessCardFactory();
  State();
  pthread_atfork(nullptr, nullptr, ForgetParentModuleAfterFork);
  return true;
}();
}  // namespace

// A handle stays taken while a session still holds an object under it, even
// after the object left the registry, so a handle never names two objects to
// one session.
CK_RV NewObjectHandle(CK_OBJECT_HANDLE* out) {
  const ObjectRegistry& registry = State().registry;
  const auto& sessions = State().sessions;
  auto in_use = [&](CK_ULONG h) {
    if (registry.HasHandle(h)) return true;
    for (const auto& [handle, session] : sessions) {
      if (session->objects_seen.count(h) != 0) return true;
    }
    return false;
  };
  return State().handles.DrawFree(in_use, registry.HandleCount(), out);
}

CK_RV NewSessionHandle(CK_SESSION_HANDLE* out) {
  const auto& sessions = State().sessions;
  return State().handles.DrawFree([&](CK_ULONG h) { return sessions.count(h) != 0; },
                                  sessions.size(), out);
}

CK_RV FileObject(const std::shared_ptr<TokenObject>& object, CK_SESSION_HANDLE owner) {
  CK_OBJECT_HANDLE handle = 0;
  if (CK_RV rv = NewObjectHandle(&handle); rv != CKR_OK) return rv;
  object->owner = owner;
  object->handle = handle;
  State().registry.Append(object);
  return CKR_OK;
}

}  // namespace lumvarin
