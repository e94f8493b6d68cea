// C_CreateObject, C_SetAttributeValue and C_DestroyObject as the card layer
// runs them, on a simulated card whose object store comes from the input:
// no listed entry is ever lost. A change that fails leaves the card as it
// was; one that succeeds leaves a store that parses whole, holding every
// entry listed before except the one destroyed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "card/object_store.h"
#include "card/token_object.h"
#include "fuzz/fuzz_card.h"

using namespace lumvarin;

namespace {

// EF0A and EF01 as the protocol reaches them.
struct FileCard {
  // Stands in for EF01: 256 zero bytes, read and written whenever EF0A is not the selected file,
  // so also before any SELECT.
  ByteString ef01 = ByteString(0x100, 0);
  ByteString ef0a;
  bool ef0a_selected = false;

  fuzz::Apdu operator()(const fuzz::Apdu& c) {
    static const fuzz::Apdu kSelectEf01 = {0x00, 0xA4, 0x08, 0x00, 0x06, 0x3F, 0x00, 0xDF, 0x01, 0xEF, 0x01};
    static const fuzz::Apdu kSelectEf0a = {0x00, 0xA4, 0x08, 0x00, 0x06, 0x3F, 0x00, 0xDF, 0x01, 0xEF, 0x0A};
    if (c == kSelectEf01) {
      ef0a_selected = false;
      return {0x90, 0x00};
    }
    if (c == kSelectEf0a) {
      ef0a_selected = true;
      // The file size goes back high byte first in the third and fourth bytes: a store of 4096
      // bytes answers 10 00 there.
      return {0x85, 0x0D, static_cast<uint8_t>(ef0a.size() >> 8), static_cast<uint8_t>(ef0a.size()),
              0x90, 0x00};
    }
    ByteString& file = ef0a_selected ? ef0a : ef01;
    // With the top bit of P1 set, P2 alone is the offset; otherwise P1 is the high byte, so 01 20
    // means offset 288. The selected file is used either way.
    const size_t offset = (c[2] & 0x80) != 0 ? c[3] : (c[2] << 8 | c[3]);
    if (c.size() == 5 && c[1] == 0xB0) {
      // An Le of 00 asks for 256 bytes. A read that would cross the end is refused whole, not
      // shortened.
      const size_t count = c[4] == 0 ? 256 : c[4];
      if (offset + count > file.size()) return {0x6B, 0x00};
      fuzz::Apdu r(file.begin() + offset, file.begin() + offset + count);
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    if (c.size() > 5 && c[1] == 0xD6 && c.size() == 5u + c[4]) {
      // The file never grows, and the range is checked before copying, so a refused write changes
      // no byte.
      if (offset + c[4] > file.size()) return {0x6A, 0x84};
      std::copy(c.begin() + 5, c.end(), file.begin() + offset);
      return {0x90, 0x00};
    }
    // Anything else, a SELECT of another file included, ends here with the selection unchanged.
    return {0x6D, 0x00};
  }
};

// Counts copies instead of collecting a set, so losing one of two identical entries still shows.
// Index and data entries share the one map.
std::map<ByteString, int> Count(const StoreEntries& entries) {
  std::map<ByteString, int> count;
  for (const auto& e : entries.index) ++count[e];
  for (const auto& e : entries.data) ++count[e];
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  auto file = std::make_shared<FileCard>();
  // At least 4 bytes, since the image opens with a four-byte index length.
  const size_t store_size = input.ConsumeIntegralInRange<size_t>(4, 4096);
  file->ef0a = input.ConsumeBytes<uint8_t>(store_size);
  // The input may hold fewer bytes than the drawn size; zeros fill the rest.
  file->ef0a.resize(store_size, 0);
  // The responder holds the shared pointer, so writes made by the card layer show up in file->ef0a
  // here.
  fuzz::ConnectedCard card([file](const fuzz::Apdu& c) { return (*file)(c); });

  TokenObjectList certificates, public_keys, data_objects;
  CK_OBJECT_HANDLE next_handle = 1;
  // Up to four edits, each working on the store the previous one left.
  for (int step = 0; step < 4 && input.remaining_bytes() > 0; ++step) {
    // What the slot shows now: the listing's store objects.
    certificates.clear();
    data_objects.clear();
    public_keys.clear();
    for (const auto& o : card.device.ListPublicObjects(0, 0x101, card.record)) {
      o->handle = next_handle++;
      // Whatever is neither a certificate nor data goes to public_keys, from which no step picks
      // its object.
      const auto c = o->ObjectClass();
      (c == CKO_CERTIFICATE ? certificates : c == CKO_DATA ? data_objects : public_keys).push_back(o);
    }
    StoreEntries before;
    // A damaged store is edited from the entries that read.
    const bool readable = ParseStorePrefix(file->ef0a, before) != StoreCondition::kUnreadable;
    // A full copy, so that even a partly written change is noticed below.
    const ByteString image_before = file->ef0a;

    CK_RV rv = CKR_OK;
    std::shared_ptr<TokenObject> destroyed;  // kept alive past its removal from the lists
    const int action = input.ConsumeIntegralInRange<int>(0, 2);
    if (action == 0) {
      const CK_OBJECT_CLASS data_class = CKO_DATA;
      ByteString label = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 40));
      ByteString application = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 20));
      ByteString value = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 600));
      std::vector<CK_ATTRIBUTE> entries = {
          {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data_class), sizeof data_class},
          {CKA_LABEL, label.data(), label.size()},
          {CKA_APPLICATION, application.data(), application.size()},
          {CKA_VALUE, value.data(), value.size()}};
      if (input.ConsumeBool()) entries.push_back(entries[1]);  // a repeated type
      std::shared_ptr<TokenObject> created;
      rv = card.device.CreateObject(card.record, entries, certificates, public_keys, data_objects,
                                    created);
    } else if (action == 1) {
      TokenObjectList all = certificates;
      all.insert(all.end(), data_objects.begin(), data_objects.end());
      // Without this, size() - 1 would wrap around on an empty list.
      if (all.empty()) continue;
      auto victim = all[input.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
      destroyed = victim;
      rv = card.device.DestroyObject(card.record, certificates, public_keys, data_objects, victim);
    } else {
      // Attribute writes change the host copy only.
      TokenObjectList all = certificates;
      all.insert(all.end(), data_objects.begin(), data_objects.end());
      if (all.empty()) continue;
      auto object = all[input.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
      ByteString label = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 40));
      CK_ATTRIBUTE entry{CKA_LABEL, label.data(), label.size()};
      (void)object->SetAttributeValue(&entry, 1);
      if (file->ef0a != image_before) std::abort();
      continue;
    }

    if (rv != CKR_OK) {
      if (file->ef0a != image_before) std::abort();
      continue;
    }
    StoreEntries after;
    // Success is accepted only on a store that was readable before, and the result must pass the
    // whole-image parse, not just the prefix one.
    if (!readable || !ParseStoreImage(file->ef0a, after)) std::abort();
    auto kept = Count(after);
    auto expected = Count(before);
    // Only one copy is taken off: with two identical entries listed before, one must still be
    // there.
    if (destroyed != nullptr && expected[destroyed->store_entry] > 0) --expected[destroyed->store_entry];
    for (const auto& [entry, n] : expected) {
      // Extra copies pass, because a created object adds to the store.
      if (kept[entry] < n) std::abort();  // an entry lost
    }
  }
  return 0;
}
