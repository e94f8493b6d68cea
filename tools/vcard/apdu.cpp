#include "tools/vcard/apdu.h"

namespace lumvarin::vcard {

std::optional<CommandApdu> ParseCommandApdu(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  CommandApdu c;
  c.cla = b[0];
  c.ins = b[1];
  c.p1 = b[2];
  c.p2 = b[3];
  const size_t n = b.size();
  if (n == 4) return c;  // case 1
  if (n == 5) {          // case 2 short
    c.has_le = true;
    c.ne = b[4] == 0 ? 256 : b[4];
    return c;
  }
  if (b[4] != 0) {  // short Lc
    const size_t lc = b[4];
    if (n == 5 + lc) {
      c.data = b.subspan(5, lc);
      return c;
    }
    if (n == 6 + lc) {
      c.data = b.subspan(5, lc);
      c.has_le = true;
      c.ne = b[n - 1] == 0 ? 256 : b[n - 1];
      return c;
    }
    return std::nullopt;
  }
  // Extended form: a zero byte, then a two-byte Lc or Le.
  if (n < 7) return std::nullopt;
  c.extended = true;
  const size_t first = size_t{b[5]} << 8 | b[6];
  if (n == 7) {  // case 2 extended
    c.has_le = true;
    c.ne = first == 0 ? 65536 : first;
    return c;
  }
  if (first == 0) return std::nullopt;  // an extended Lc of zero is not a command
  if (n == 7 + first) {
    c.data = b.subspan(7, first);
    return c;
  }
  if (n == 9 + first) {
    c.data = b.subspan(7, first);
    const size_t le = size_t{b[n - 2]} << 8 | b[n - 1];
    c.has_le = true;
    c.ne = le == 0 ? 65536 : le;
    return c;
  }
  return std::nullopt;
}

}  // namespace lumvarin::vcard
