// Wiping of secrets with a store the compiler cannot drop.
#pragma once

#include <cstddef>
#include <string.h>

namespace lumvarin {

inline void Wipe(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

template <class T>
inline void WipeObject(T& obj) noexcept {
  Wipe(&obj, sizeof(T));
}

}  // namespace lumvarin
