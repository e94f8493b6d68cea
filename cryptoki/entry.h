// The frame every exported C_* function runs its body in: the module lock is
// held for the whole call, and no C++ exception reaches the application.
#pragma once

#include <mutex>
#include <new>

#include "cryptoki/module_state.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

template <class Body>
[[nodiscard]] CK_RV Serialised(Body&& body) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(ModuleLock());
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // namespace lumvarin
