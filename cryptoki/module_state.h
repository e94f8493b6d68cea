// The process-wide state of the Cryptoki layer: the device list, the object,
// session and slot registries, the initialisation count, and the module lock
// that guards them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "card/card_factory.h"
#include "card/device.h"
#include "card/slot.h"
#include "card/token_object.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

struct Session;


// Handles are 15-bit values: 1..32767.
inline constexpr CK_ULONG kMaxHandle = 32767;

// Draws object and session handles. Private to the module (the application's
// rand() state is neither read nor disturbed) and seeded once at load.
class HandleGenerator {
 public:
  HandleGenerator();
  // A value in 0..kMaxHandle.
  CK_ULONG Draw() { return engine_() & kMaxHandle; }

  // A handle in 1..kMaxHandle for which in_use is false, drawn at random.
  // used is how many handles of that range are taken; when all are,
  // CKR_HOST_MEMORY.
  [[nodiscard]] CK_RV DrawFree(const std::function<bool(CK_ULONG)>& in_use, size_t used,
                               CK_ULONG* out);

 private:
  std::mt19937 engine_;
};

// Every object the module knows, in the order added, plus the scratch list
// refilled at login.
class ObjectRegistry {
 public:
  const TokenObjectList& objects() const { return objects_; }
  bool HasHandle(CK_OBJECT_HANDLE handle) const { return handles_.count(handle) != 0; }
  size_t HandleCount() const { return handles_.size(); }

  // Appends an object whose handle is already set.
  void Append(std::shared_ptr<TokenObject> object);
  // Removes every object the session owns (owner 0: the token-wide objects).
  void RemoveOwnedBy(CK_SESSION_HANDLE owner);
  // Removes the token-wide objects (owner 0) of every slot but those named.
  void RemoveTokenObjects(const std::set<CK_SLOT_ID>& kept_slots);
  // Removes the first object with this handle; false when there is none.
  bool RemoveHandle(CK_OBJECT_HANDLE handle);

  // Scratch list of the certificates and public keys collected at login.
  TokenObjectList login_objects;

 private:
  void Forget(const TokenObject& object);
  void RemoveIf(const std::function<bool(const TokenObject&)>& doomed);

  TokenObjectList objects_;
  std::unordered_map<CK_OBJECT_HANDLE, uint32_t> handles_;  // handle -> objects holding it
};

struct ModuleState {
  // The factory of device lists (the process card factory: a CardBrevanta,
  // then a generic CardDevice); C_Initialize replaces the device list with a
  // fresh one from it.
  std::function<DeviceList()> make_devices = [] { return ProcessCardFactory().Create(); };

  DeviceList devices;
  ObjectRegistry registry;
  std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
  std::map<CK_SLOT_ID, std::shared_ptr<Slot>> slots;
  // The slots of the last enumeration, in device order, each with the device
  // that made it: a refresh files the slot registry from the latest one,
  // whichever refresh made it. Guarded by RefreshLock (cryptoki/slots.h),
  // not by the module lock.
  struct EnumeratedSlot {
    std::shared_ptr<Device> device;
    std::shared_ptr<Slot> slot;
  };
  std::vector<EnumeratedSlot> last_enumeration;

  // kContextUp once some device has set up its PC/SC context since the last
  // C_Initialize; C_Finalize releases the contexts only then.
  static constexpr uint8_t kContextUp = 'U';
  uint8_t context_flag = 0;
  // The slot registry was built since the last C_Initialize.
  bool slots_listed = false;
  uint32_t init_count = 0;
  bool initialised = false;
  // The devices are asked for card events at most this often: applications
  // call the slot functions in tight loops.
  std::chrono::milliseconds card_event_interval{250};
  std::chrono::steady_clock::time_point last_card_events{};

  HandleGenerator handles;

  // The state a fork child inherited and replaced: kept, never used.
  const ModuleState* inherited = nullptr;
};

// The one module state, built at load. A fork child's C_Initialize replaces
// it with a fresh one (StartAfreshAfterFork).
ModuleState& State();

// Whether this process is a fork child whose module has not been initialised
// since the fork. Until then its calls answer CKR_CRYPTOKI_NOT_INITIALIZED
// and touch nothing the parent left: sessions, logins, cached PINs, slots,
// devices and their PC/SC contexts and card handles are the parent's, and
// threads of the parent may have been changing them at the fork.
[[nodiscard]] bool ForkChildUninitialised() noexcept;

// The fork child's C_Initialize, with the refresh and module locks held:
// the module state becomes a fresh one (count 0, no devices, sessions or
// slots; the device factory carries over), and the inherited one is left as
// it was, neither used nor destroyed (destroying it would free what the
// parent's threads were changing). Throws std::bad_alloc.
void StartAfreshAfterFork();

// Guards the registries, the device list and the registry fields of the
// sessions. Held only for registry steps, never across card I/O or an
// operation's computation. Recursive, so a function may run another one's
// steps.
std::recursive_mutex& ModuleLock();

// A handle for a new registry object: never 0, never one an object in the
// registry or in a session's objects-seen map holds. CKR_HOST_MEMORY when all
// 32767 are taken.
[[nodiscard]] CK_RV NewObjectHandle(CK_OBJECT_HANDLE* out);

// A handle for a new session, unique among the open sessions.
[[nodiscard]] CK_RV NewSessionHandle(CK_SESSION_HANDLE* out);

// Gives the object a fresh handle and its owner and appends it to the
// registry.
[[nodiscard]] CK_RV FileObject(const std::shared_ptr<TokenObject>& object, CK_SESSION_HANDLE owner);

}  // namespace lumvarin
