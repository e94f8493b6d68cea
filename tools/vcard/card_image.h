// The persistent state of a virtual Brevanta card (serial, PIN, files, key
// applications) and its text form. The format is described in README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vcard/hex.h"

namespace lumvarin::vcard {

inline constexpr size_t kSerialLength = 8;
inline constexpr size_t kPinLength = 8;
inline constexpr size_t kMaxFileSize = 0x7FFF;
inline constexpr unsigned kMaxPinTries = 15;  // what 63Cx can report

// A transparent file, named by its path of file identifiers from the MF
// (3F00 first), with its short identifier for READ/UPDATE BINARY.
struct ElementaryFile {
  std::vector<uint16_t> path;
  uint8_t sfi = 0;  // 0: no short identifier
  Bytes content;    // exactly the file size
};

// One key application: present on the card, optionally holding a key pair.
struct KeyApplication {
  uint8_t type_byte = 0;  // instance in the high nibble, key type in the low
  Bytes public_point;     // X || Y, big-endian, 2 * field length; empty: no key
  Bytes private_key;

  bool HasKey() const { return !public_point.empty(); }
};

// How answers to commands without Le that still return data are sent: in
// one response, or as 61xx with the data waiting for GET RESPONSE.
enum class ResponseMode { kDirect, kGetResponse };

struct CardImage {
  Bytes serial;  // kSerialLength bytes
  Bytes pin;     // the kPinLength-byte reference value VERIFY compares with
  unsigned pin_tries_left = 3;
  unsigned pin_tries_max = 3;
  ResponseMode response_mode = ResponseMode::kDirect;
  std::vector<ElementaryFile> files;
  std::vector<KeyApplication> applications;

  ElementaryFile* FindFile(const std::vector<uint16_t>& path);
  const ElementaryFile* FindFile(const std::vector<uint16_t>& path) const;
  KeyApplication* FindApplication(uint8_t type_byte);
  const KeyApplication* FindApplication(uint8_t type_byte) const;
};

// Length in bytes of one point coordinate for a key type (the low nibble of
// the type byte): 33 for the 257-bit curve (type 2), 54 for the 431-bit curve
// (type 4), 0 for every other type.
size_t FieldLength(uint8_t type_byte);

// The short identifier a file gets when the image names none: the low five
// bits of its identifier when they are 1 to 30.
uint8_t DefaultSfi(uint16_t file_id);

std::optional<CardImage> ParseCardImage(std::string_view text, std::string* error);
std::string FormatCardImage(const CardImage& image);

std::optional<CardImage> LoadCardImage(const std::string& path, std::string* error);
// Writes a temporary file beside the image and renames it over the image, so
// a card killed while saving leaves the previous image whole.
bool SaveCardImage(const std::string& path, const CardImage& image, std::string* error);

}  // namespace lumvarin::vcard
