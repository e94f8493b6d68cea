// The frames every exported C_* function runs its body in. No C++ exception
// reaches the application (Caught). Guarded, the frame of every function but
// C_Initialize and C_Finalize, also refuses a fork child's calls before its
// own C_Initialize. Serialised holds the module lock for the whole call: for
// bodies that only read and change the registries. Bodies that talk to a
// card or run an operation's computation use Guarded and take the module
// lock only around their registry steps (RegistryLock).
#pragma once

#include <mutex>
#include <new>

#include "cryptoki/module_state.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

template <class Body>
[[nodiscard]] CK_RV Caught(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

template <class Body>
[[nodiscard]] CK_RV Guarded(Body&& body) noexcept {
  if (ForkChildUninitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return Caught(body);
}

using RegistryLock = std::lock_guard<std::recursive_mutex>;

template <class Body>
CK_RV Serialised(Body&& body) noexcept {
  return Guarded([&]() -> CK_RV {
    RegistryLock lock(ModuleLock());
    return body();
  });
}

}  // namespace lumvarin
