/*
 * Converts between bytes and hex text. ToHex writes two digits per byte, high nibble first, and
 * FromHex walks the text once, holding the first digit of a pair until the second completes the
 * byte.
 */
#include "tools/vcard/hex.h"

namespace lumvarin::vcard {

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Bytes> FromHex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // -1 means no digit is waiting. For "4C" the 4 waits here until C arrives, giving 4 << 4 | 12 =
  // 0x4C.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ':') {
      if (high >= 0) return std::nullopt;  // a separator inside a digit pair
      continue;
    }
    int v = HexValue(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace lumvarin::vcard
