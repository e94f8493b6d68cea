#include "tools/vcard/key_engine.h"

#include <sys/random.h>

#include <cerrno>

namespace lumvarin::vcard {

bool FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PlaceholderKeyEngine::Generate(uint8_t type_byte, Bytes* public_point, Bytes* private_key) {
  const size_t n = FieldLength(type_byte);
  if (n == 0) return false;
  Bytes pub(2 * n);
  Bytes priv(n);
  if (!FillRandom(pub) || !FillRandom(priv)) return false;
  *public_point = std::move(pub);
  *private_key = std::move(priv);
  return true;
}

}  // namespace lumvarin::vcard
