// The general-purpose functions and the function table.
#include <cstring>
#include <string_view>

#include "card/device.h"
#include "crypto/core/helper_thread.h"
#include "cryptoki/entry.h"
#include "cryptoki/function_table.h"
#include "cryptoki/module_state.h"
#include "cryptoki/session.h"
#include "cryptoki/slots.h"

using namespace lumvarin;

namespace {

// C_Initialize refuses to count further from this nesting depth on.
constexpr uint32_t kMaxInitCount = 0xFFFFFF;

constexpr std::string_view kManufacturer = "Quolen Ltd. Lumvarin X.1.0";
constexpr std::string_view kDescription = "Smart card PKCS#11 Library";

// Cryptoki text fields are blank-padded and carry no terminating zero.
template <size_t N>
void BlankPad(CK_UTF8CHAR (&field)[N], std::string_view text) {
  static_assert(N > 0);
  const size_t n = text.size() < N ? text.size() : N;
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), n);
}

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return Caught([&]() -> CK_RV {
    if (pInitArgs != nullptr &&
        static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs)->pReserved != nullptr) {
      return CKR_ARGUMENTS_BAD;
    }
    // The module guards its state with its own locks, so whatever the
    // application asks for (none, its own functions, the OS's) is served.
    std::lock_guard<std::timed_mutex> refresh(RefreshLock());
    DeviceList replaced;
    CK_RV rv = CKR_OK;
    {
      RegistryLock registry(ModuleLock());
      // A fork child's module starts afresh, with devices and contexts of
      // its own; nothing of the parent's is released.
      if (ForkChildUninitialised()) {
        StartAfreshAfterFork();
        SetHelperThreadsAllowed(true);
      }
      ModuleState& state = State();
      // The new devices are made before any test, so building them has its
      // effects even when the call is refused.
      DeviceList devices = state.make_devices ? state.make_devices() : DeviceList{};
      if (!state.sessions.empty()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
      // A context the old devices set up (a listing outside an
      // initialisation, or since the last C_Initialize) goes with them.
      if (state.context_flag == ModuleState::kContextUp) replaced = state.devices;
      // The slots and their token-wide objects belong to the old devices,
      // whose connections end here: the next call that needs the slots
      // lists them again from the new devices, under the same ids.
      state.slots.clear();
      state.registry.RemoveOwnedBy(0);
      state.context_flag = 0;
      state.slots_listed = false;
      state.devices = std::move(devices);
      ++state.init_count;
      state.initialised = true;
      // An application that says the library may not create threads gets
      // none: the halves of a verification then run on the calling thread.
      // Once one initialisation has said so, it holds until the last
      // C_Finalize.
      const bool no_threads = pInitArgs != nullptr && (static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs)->flags &
                                                       CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0;
      if (no_threads) SetHelperThreadsAllowed(false);
      rv = state.init_count >= kMaxInitCount ? CKR_ACTION_PROHIBITED : CKR_OK;
    }
    for (const auto& device : replaced) device->ReleaseContext();
    return rv;
  });
}

CK_RV C_Finalize(CK_VOID_PTR /*pReserved*/) {
  return Caught([&]() -> CK_RV {
    // A fork child has nothing of its own to finalise before its
    // C_Initialize.
    if (ForkChildUninitialised()) return CKR_OK;
    std::lock_guard<std::timed_mutex> refresh(RefreshLock());
    ModuleState& state = State();
    std::vector<std::shared_ptr<Slot>> slots;
    DeviceList devices;
    {
      RegistryLock registry(ModuleLock());
      if (state.init_count == 0) return CKR_OK;
      if (--state.init_count > 0) return CKR_OK;
      // Every session ends here, including those whose slot a later refresh
      // renumbered out of the slot registry.
      slots = CloseEverySession();
      for (const auto& [id, slot] : state.slots) slots.push_back(slot);
      if (state.context_flag == ModuleState::kContextUp) devices = state.devices;
      state.context_flag = 0;
      state.initialised = false;
      SetHelperThreadsAllowed(true);
    }
    ForgetIdlePins(slots);
    for (const auto& device : devices) device->ReleaseContext();
    // No helper thread outlives the last finalisation: an application may
    // unload the module next. A later C_Initialize's calls make new ones.
    // A helper kept by another thread's call still running is that
    // application's own race with C_Finalize; it ends at unload.
    (void)StopHelperThreads();
    return CKR_OK;
  });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(pInfo, 0, sizeof(*pInfo));
  pInfo->cryptokiVersion = {2, 40};
  BlankPad(pInfo->manufacturerID, kManufacturer);
  pInfo->flags = 0;
  BlankPad(pInfo->libraryDescription, kDescription);
  pInfo->libraryVersion = {1, 2};
  return CKR_OK;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  // The table is constant; applications only read it.
  *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&kFunctionList);
  return CKR_OK;
}

// The module runs no function in parallel with the application.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE /*hSession*/) { return CKR_FUNCTION_NOT_PARALLEL; }
CK_RV C_CancelFunction(CK_SESSION_HANDLE /*hSession*/) { return CKR_FUNCTION_NOT_PARALLEL; }

}  // extern "C"
