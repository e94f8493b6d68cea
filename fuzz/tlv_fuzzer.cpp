// The TLV reader on arbitrary bytes: no crash, and its two readers agree.
// A TLV that parses is one whose outer shape PeekTlv reads, taking the same
// number of bytes; its value re-encodes to a TLV that parses to the same
// number and value.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "card/tlv.h"

using namespace lumvarin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto extent = PeekTlv(bytes);
  try {
    size_t consumed = 0;
    Tag::Ptr tag = Tag::Parse(bytes, consumed);
    if (!extent || extent->total() != consumed || extent->number != tag->number()) std::abort();
    std::vector<uint8_t> out(tag->EncodedSize());
    if (tag->Serialize(out) != out.size()) std::abort();
    Tag::Ptr again = Tag::Parse(out);
    if (again->number() != tag->number() || !std::ranges::equal(again->value(), tag->value())) {
      std::abort();
    }
    // The searches walk the children without leaving them.
    size_t found = 0;
    for (auto child = tag->FindChild(kTagSequence); child; child = tag->FindNextChild(kTagSequence)) {
      if (++found > tag->children().size()) std::abort();
    }
  } catch (const TLVException&) {
  }
  return 0;
}
