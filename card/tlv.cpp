/*
 * Turns BER-TLV bytes into a tree of Tag nodes and writes tags back with DER lengths. Parsing
 * recurses: ParseAt reads one tag and length, then AssignAt checks the tag number and, for a
 * constructed tag, calls ParseAt again for each child one level deeper. Malformed input throws
 * TLVException through Check, except in PeekTlv, which answers with nothing instead. On the
 * writing side EncodedTlvSize and WriteHeader must agree byte for byte, because callers size their
 * buffers with the first and the writers do no bounds check.
 */
#include "card/tlv.h"

#include <cstring>

namespace lumvarin {
namespace {

// Deeper nesting than any structure of this protocol; bounds the recursion
// on hostile input.
constexpr int kMaxDepth = 32;

void Check(bool ok) {
  if (!ok) throw TLVException();
}

// The leading tag byte, which carries the class and the constructed bit: 0x5F20 has two
// significant bytes, so it is shifted by 8 and gives 0x5F. The number must not be 0, which would
// make the shift negative.
uint8_t FirstTagByte(uint32_t number) {
  return static_cast<uint8_t>(number >> (8 * (CountSignificantBytes(number) - 1)));
}

void ValidateTagNumber(uint32_t number) {
  Check(number != 0 && number != 0xFF && number <= 0xBFFF7F);
  const uint8_t last = static_cast<uint8_t>(number);
  // This rejects one-byte tags with both top bits set, such as 0xC1. Longer tags must have the top
  // bit of their last byte clear anyway.
  Check((last & 0xC0) != 0xC0);
  switch (CountSignificantBytes(number)) {
    case 1:
      Check((number & 0x1F) != 0x1F);
      break;
    case 2:
      Check(((number >> 8) & 0x1F) == 0x1F && (last & 0x80) == 0);
      break;
    case 3:
      // Three-byte tags need the continuation bit in the middle byte and not in the last.
      Check(((number >> 16) & 0x1F) == 0x1F && ((number >> 8) & 0x80) != 0 &&
            (last & 0x80) == 0);
      break;
    default:
      throw TLVException();
  }
}

// The tag bytes at the start of bytes; position moves past them.
uint32_t ReadTagNumber(std::span<const uint8_t> bytes, size_t& position) {
  Check(!bytes.empty() && bytes[0] != 0x00 && bytes[0] != 0xFF);
  uint32_t number = bytes[0];
  position = 1;
  if ((number & 0x1F) == 0x1F) {
    uint8_t byte = 0;
    do {
      // The limit of three tag bytes keeps the number within 32 bits and ends a run of
      // continuation bytes. The bytes 5F 20 give 0x5F20 and leave position at 2.
      Check(position < bytes.size() && position < 3);
      byte = bytes[position++];
      number = number << 8 | byte;
    } while ((byte & 0x80) != 0);
  }
  return number;
}

size_t WriteHeader(uint8_t* out, uint32_t tag_number, size_t length) {
  size_t n = 0;
  for (int i = CountSignificantBytes(tag_number) - 1; i >= 0; --i) {
    out[n++] = static_cast<uint8_t>(tag_number >> (8 * i));
  }
  if (length < 0x80) {
    out[n++] = static_cast<uint8_t>(length);
  } else {
    // Long form: a length of 300 is written as 82 01 2C, and 200 as 81 C8.
    const int count = CountSignificantBytes(static_cast<uint32_t>(length));
    out[n++] = static_cast<uint8_t>(0x80 | count);
    for (int i = count - 1; i >= 0; --i) out[n++] = static_cast<uint8_t>(length >> (8 * i));
  }
  return n;
}

}  // namespace

int CountSignificantBytes(uint32_t value) {
  int n = 0;
  for (; value != 0; value >>= 8) ++n;
  return n;
}

size_t EncodedTlvSize(uint32_t tag_number, size_t length) {
  const size_t length_bytes =
      length < 0x80 ? 1 : 1 + CountSignificantBytes(static_cast<uint32_t>(length));
  return CountSignificantBytes(tag_number) + length_bytes + length;
}

uint32_t ReadDerLength(std::span<const uint8_t> bytes, size_t& position) {
  Check(position < bytes.size());
  const uint8_t first = bytes[position];
  if (first < 0x80) {
    position += 1;
    return first;
  }
  const size_t count = first & 0x7F;
  // A count of 0 is the indefinite form and is refused; more than 4 bytes would not fit the
  // result. The subtraction cannot wrap, since position was checked to lie inside bytes.
  Check(count != 0 && count <= 4 && bytes.size() - position - 1 >= count);
  uint32_t length = 0;
  for (size_t i = 1; i <= count; ++i) length = length << 8 | bytes[position + i];
  position += 1 + count;
  return length;
}

size_t EncodeTlv(std::span<uint8_t> out, size_t offset, uint32_t tag_number,
                 std::span<const uint8_t> value) {
  uint8_t* p = out.data() + offset;
  const size_t header = WriteHeader(p, tag_number, value.size());
  if (!value.empty()) std::memcpy(p + header, value.data(), value.size());
  return offset + header + value.size();
}

size_t EncodeTlvHeader(std::span<uint8_t> out, size_t offset, uint32_t tag_number,
                       size_t length) {
  return offset + WriteHeader(out.data() + offset, tag_number, length);
}

Tag::Ptr Tag::Parse(std::span<const uint8_t> bytes) {
  size_t consumed = 0;
  return ParseAt(bytes, consumed, 0);
}

Tag::Ptr Tag::Parse(std::span<const uint8_t> bytes, size_t& consumed) {
  consumed = 0;
  return ParseAt(bytes, consumed, 0);
}

bool TlvExtent::constructed() const { return number != 0 && (FirstTagByte(number) & 0x20) != 0; }

std::optional<TlvExtent> PeekTlv(std::span<const uint8_t> bytes) noexcept {
  try {
    TlvExtent extent;
    // The header field serves as the running position: first the tag size, then tag plus length
    // bytes.
    extent.number = ReadTagNumber(bytes, extent.header);
    ValidateTagNumber(extent.number);
    extent.length = ReadDerLength(bytes, extent.header);
    if (bytes.size() - extent.header < extent.length) return std::nullopt;
    return extent;
  } catch (const TLVException&) {
    return std::nullopt;
  }
}

Tag::Ptr Tag::ParseAt(std::span<const uint8_t> bytes, size_t& consumed, int depth) {
  // The outermost TLV has depth 0, so 33 nested levels pass and the next one throws.
  Check(depth <= kMaxDepth);
  size_t position = 0;
  const uint32_t number = ReadTagNumber(bytes, position);
  const uint32_t length = ReadDerLength(bytes, position);
  Check(bytes.size() - position >= length);
  auto tag = std::make_shared<Tag>();
  tag->AssignAt(number, bytes.subspan(position, length), depth);
  consumed = position + length;
  return tag;
}

void Tag::Assign(uint32_t tag_number, std::span<const uint8_t> value) {
  AssignAt(tag_number, value, 0);
}

void Tag::AssignAt(uint32_t tag_number, std::span<const uint8_t> value, int depth) {
  ValidateTagNumber(tag_number);
  // Children are collected in a local vector first, so malformed content throws before this Tag
  // has changed.
  std::vector<Ptr> children;
  if (!value.empty()) {
    if ((FirstTagByte(tag_number) & 0x20) != 0) {
      // Children advance by the bytes they really took, so that a child with
      // a non-minimal length does not shift the ones after it.
      size_t offset = 0;
      while (offset < value.size()) {
        size_t consumed = 0;
        children.push_back(ParseAt(value.subspan(offset), consumed, depth + 1));
        offset += consumed;
      }
    }
  }
  number_ = tag_number;
  value_.assign(value.begin(), value.end());
  children_ = std::move(children);
  cursor_ = 0;
}

bool Tag::constructed() const { return number_ != 0 && (FirstTagByte(number_) & 0x20) != 0; }

// Writes the stored value bytes, not the children: reassigning a child does not alter what its
// parent serializes.
size_t Tag::Serialize(std::span<uint8_t> out) const {
  return EncodeTlv(out, 0, number_, value_);
}

Tag::Ptr Tag::Scan(size_t from, uint32_t tag_number) {
  if (children_.empty()) return nullptr;
  for (size_t i = from; i < children_.size(); ++i) {
    if (children_[i]->number_ == tag_number) {
      cursor_ = i + 1;
      return children_[i];
    }
  }
  // After a miss FindNextChild keeps returning null until FindChild or Assign moves the cursor
  // back.
  cursor_ = children_.size();
  return nullptr;
}

Tag::Ptr Tag::FindChild(uint32_t tag_number) { return Scan(0, tag_number); }
Tag::Ptr Tag::FindNextChild(uint32_t tag_number) { return Scan(cursor_, tag_number); }

}  // namespace lumvarin
