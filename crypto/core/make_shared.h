// Shared library objects (fields, curves) live in one allocation with their
// count. Running out of memory yields null instead of an exception, so their
// makers stay noexcept and the factories above them report kNoMemory.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace lumvarin {

template <class T, class... Args>
[[nodiscard]] std::shared_ptr<T> MakeSharedNoThrow(Args&&... args) noexcept {
  try {
    return std::make_shared<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace lumvarin
