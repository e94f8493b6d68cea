// A small BER/DER tree codec for the structures the card layer reads and
// writes: the object store, certificate fields and re-wrapped names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace lumvarin {

// Malformed tag, length or nesting. Parsers of card data catch it.
class TLVException : public std::exception {
 public:
  const char* what() const noexcept override { return "malformed TLV"; }
};

// Tag numbers the card layer uses.
inline constexpr uint32_t kTagBitString = 0x03;
inline constexpr uint32_t kTagOctetString = 0x04;
inline constexpr uint32_t kTagUtf8String = 0x0C;
inline constexpr uint32_t kTagSequence = 0x30;
inline constexpr uint32_t kTagContext0 = 0x80;

// 0 for 0, else the number of bytes up to the most significant non-zero one.
int CountSignificantBytes(uint32_t value);

// Size of a TLV with a minimal tag and DER length.
size_t EncodedTlvSize(uint32_t tag_number, size_t length);

// Reads a definite DER length at position and moves position past it.
// Non-minimal long forms are accepted.
uint32_t ReadDerLength(std::span<const uint8_t> bytes, size_t& position);

// Writes tag, DER length and value at out[offset]; returns the offset after
// it. out must have room for EncodedTlvSize bytes there.
size_t EncodeTlv(std::span<uint8_t> out, size_t offset, uint32_t tag_number,
                 std::span<const uint8_t> value);

// Writes only the tag and the DER length of a value of length bytes.
size_t EncodeTlvHeader(std::span<uint8_t> out, size_t offset, uint32_t tag_number,
                       size_t length);

// The outer shape of one TLV: its tag number, the size of its tag and length
// bytes and the length of its value, read without looking into the value.
struct TlvExtent {
  uint32_t number = 0;
  size_t header = 0;
  size_t length = 0;

  size_t total() const { return header + length; }
  bool constructed() const;
};

// The TLV at the start of bytes, when its tag and length are well formed and
// its value lies within bytes; nothing otherwise. Never throws.
std::optional<TlvExtent> PeekTlv(std::span<const uint8_t> bytes) noexcept;

class Tag {
 public:
  using Ptr = std::shared_ptr<Tag>;

  // Parses the one TLV at the start of bytes (trailing bytes are ignored).
  static Ptr Parse(std::span<const uint8_t> bytes);
  // The same, and the number of bytes the TLV takes as encoded (which is
  // more than EncodedSize when a length is not in its shortest form).
  static Ptr Parse(std::span<const uint8_t> bytes, size_t& consumed);

  // Validates the tag number, takes a copy of value and, for a constructed
  // tag, parses its children.
  void Assign(uint32_t tag_number, std::span<const uint8_t> value);

  uint32_t number() const { return number_; }
  bool constructed() const;
  std::span<const uint8_t> value() const { return value_; }
  const std::vector<Ptr>& children() const { return children_; }

  // Size of the minimal encoding, and that encoding (out must hold it).
  size_t EncodedSize() const { return EncodedTlvSize(number_, value_.size()); }
  size_t Serialize(std::span<uint8_t> out) const;

  // The first child with this number, scanning from the first child
  // (FindChild) or from behind the last match (FindNextChild); the cursor
  // moves behind the match, or to the end when none matches.
  Ptr FindChild(uint32_t tag_number);
  Ptr FindNextChild(uint32_t tag_number);

 private:
  static Ptr ParseAt(std::span<const uint8_t> bytes, size_t& consumed, int depth);
  void AssignAt(uint32_t tag_number, std::span<const uint8_t> value, int depth);
  Ptr Scan(size_t from, uint32_t tag_number);

  uint32_t number_ = 0;
  std::vector<uint8_t> value_;
  std::vector<Ptr> children_;
  size_t cursor_ = 0;
};

}  // namespace lumvarin
