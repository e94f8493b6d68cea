// Allocation base of library objects: every object lands on a 16-byte
// boundary, and allocation failure yields null (factories report kNoMemory)
// instead of throwing. The template argument only tells the bases of
// different classes apart (TMemAligner<4> for the inner SHA and DSTU 7564
// classes, TMemAligner<16> for the rest); every object gets 16 bytes.
#pragma once

#include <cstddef>
#include <new>

namespace lumvarin {

template <int BaseTag>
class TMemAligner {
 public:
  static void* operator new(std::size_t size) noexcept {
    return ::operator new(size, std::align_val_t{16}, std::nothrow);
  }
  static void* operator new[](std::size_t size) noexcept {
    return ::operator new[](size, std::align_val_t{16}, std::nothrow);
  }
  static void operator delete(void* p) noexcept {
    ::operator delete(p, std::align_val_t{16});
  }
  static void operator delete[](void* p) noexcept {
    ::operator delete[](p, std::align_val_t{16});
  }
};

}  // namespace lumvarin
