// The object-store reader and listing on an arbitrary file image: no
// crash; a store that parses whole rebuilds to the same entries; the
// lenient readers never invent an entry (each one they give is a complete
// element of the store); the public listing of the image ends.
#include <cstdint>
#include <cstdlib>

#include "card/object_store.h"
#include "card/token_object.h"
#include "fuzz/fuzz_card.h"

using namespace lumvarin;

namespace {

bool Contains(std::span<const uint8_t> haystack, const ByteString& needle) {
  return !needle.empty() &&
         std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
             haystack.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 0x7FFF) return 0;
  const ByteString image(data, data + size);

  StoreEntries entries;
  if (ParseStoreImage(image, entries)) {
    uint32_t index_length = 0;
    const ByteString rebuilt = BuildObjectStoreImage(entries, size, index_length);
    StoreEntries again;
    // What parsed fits again (free space after the data list is not
    // content), and reads back as the same entries.
    if (rebuilt.empty() || !ParseStoreImage(rebuilt, again) || again.index != entries.index ||
        again.data != entries.data) {
      std::abort();
    }
  }

  const size_t index_length = static_cast<size_t>(image[0]) << 24 | image[1] << 16 |
                              image[2] << 8 | image[3];
  const auto index = std::span(image).subspan(4, std::min(index_length, size - 4));
  for (const ByteString& entry : SplitIndex(index)) {
    if (!Contains(index, entry)) std::abort();
    StoreIndexEntry fields;
    (void)ReadIndexEntry(entry, fields);
  }
  const auto rest = std::span(image).subspan(4 + index.size());
  for (const ByteString& entry : SplitDataList(rest)) {
    if (!Contains(rest, entry)) std::abort();
  }
  TokenObjectList objects;
  (void)ParseDataObjectList(rest, 0x101, objects);

  fuzz::ConnectedCard card([&](const fuzz::Apdu& c) -> fuzz::Apdu {
    if (c == fuzz::Apdu{0x00, 0xA4, 0x08, 0x00, 0x06, 0x3F, 0x00, 0xDF, 0x01, 0xEF, 0x0A}) {
      return {0x85, 0x0D, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x90, 0x00};
    }
    if (c.size() == 5 && c[1] == 0xB0) {
      const size_t offset = (c[2] << 8) | c[3];
      const size_t count = c[4] == 0 ? 256 : c[4];
      if (offset + count > size) return {0x6B, 0x00};
      fuzz::Apdu r(image.begin() + offset, image.begin() + offset + count);
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    return {0x6D, 0x00};
  });
  for (const auto& object : card.device.ListPublicObjects(0, 0x101, card.record)) {
    if (!object || object->store_entry.empty() || !Contains(image, object->store_entry)) {
      std::abort();
    }
  }
  return 0;
}
