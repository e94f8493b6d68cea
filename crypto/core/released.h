// Owning handle for library objects that end with Release() rather than
// delete: hashes, generators, keys, signatures. Released<IHash> frees its
// object when it goes out of scope; the Release status is not needed there.
#pragma once

#include <memory>

namespace lumvarin {

struct ReleaseObject {
  template <class T>
  void operator()(T* object) const noexcept {
    if (object != nullptr) static_cast<void>(object->Release());
  }
};

template <class T>
using Released = std::unique_ptr<T, ReleaseObject>;

}  // namespace lumvarin
