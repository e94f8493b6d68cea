// ISO 7816-4 command APDUs as the card receives them, and the status words it
// answers with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumvarin::vcard {

// A parsed command: header, command data (Nc bytes) and the expected response
// length Ne (0 when the command carries no Le field; 256 or 65536 for an Le of
// zero in the short or extended form).
struct CommandApdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  std::span<const uint8_t> data;
  size_t ne = 0;
  bool has_le = false;
  bool extended = false;
};

// The four cases of ISO 7816-4 5.1 in short and extended form. Nothing when
// the length fields do not account for the bytes exactly.
std::optional<CommandApdu> ParseCommandApdu(std::span<const uint8_t> bytes);

namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndOfFile = 0x6282;          // fewer bytes than Ne available
inline constexpr uint16_t kMemoryFailure = 0x6581;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kAuthenticationBlocked = 0x6983;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kNoCurrentEf = 0x6986;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kNotEnoughSpace = 0x6A84;
inline constexpr uint16_t kIncorrectP1P2 = 0x6A86;
inline constexpr uint16_t kReferenceNotFound = 0x6A88;
inline constexpr uint16_t kOffsetOutsideFile = 0x6B00;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;

// 63Cx: verification failed, x tries left.
constexpr uint16_t TriesLeft(unsigned left) { return static_cast<uint16_t>(0x63C0 | (left & 0x0F)); }
// 61xx: xx more bytes wait for GET RESPONSE (00 meaning 256 or more).
constexpr uint16_t MoreData(size_t left) {
  return static_cast<uint16_t>(0x6100 | (left >= 256 ? 0 : left));
}
}  // namespace sw

}  // namespace lumvarin::vcard
