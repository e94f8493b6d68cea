#include "card/object_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "card/apdu.h"
#include "card/commands.h"
#include "card/key_application.h"
#include "card/object_builders.h"
#include "card/token_object.h"

namespace lumvarin {
namespace {

constexpr uint8_t kFileControlTag = 0x85;
constexpr uint8_t kFileControlLength = 0x0D;
constexpr size_t kStoreSizeMax = 0x7FFF;
constexpr size_t kLengthWordSize = 4;
// The value of the boolean marker (a context-0 TLV) between an index
// entry's label and its certificate.
constexpr uint8_t kMarkerValue[] = {0xFF};

// SELECT EF0A and read the store size from its file control parameters;
// 0 when the answer is not usable.
size_t SelectStore(SlotRecord& record, CK_RV& rv) {
  ApduBuffer apdu;
  rv = command::SelectObjectStoreFile(apdu);
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
  if (rv != CKR_OK) return 0;
  if (apdu.length < 4 || apdu.data[0] != kFileControlTag || apdu.data[1] != kFileControlLength) {
    return 0;
  }
  const size_t size = static_cast<size_t>(apdu.data[2]) << 8 | apdu.data[3];
  return size >= 1 && size <= kStoreSizeMax ? size : 0;
}

// Reads count bytes at offset in chunks of at most 255 bytes, appending them
// to out; false at the first chunk that fails or comes back short.
bool ReadChunks(SlotRecord& record, size_t offset, size_t count, ByteString& out) {
  ApduBuffer apdu;
  while (count > 0) {
    const size_t chunk = std::min(count, command::kStoreChunkMax);
    if (command::ReadStore(apdu, static_cast<uint16_t>(offset), chunk) != CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK || apdu.length != chunk) {
      return false;
    }
    out.insert(out.end(), apdu.data, apdu.data + chunk);
    offset += chunk;
    count -= chunk;
  }
  return true;
}

ByteString Copy(const Tag::Ptr& tag) {
  if (tag == nullptr) return {};
  return ByteString(tag->value().begin(), tag->value().end());
}

// Bytes written between two changed runs that are this close, rather than a
// command of its own for each.
constexpr size_t kRunMergeGap = 16;

// The elements of a constructed value, each as its whole encoding, as far as
// they can be told apart. complete: every byte of the value was taken.
std::vector<ByteString> SplitElements(std::span<const uint8_t> value, bool& complete) {
  std::vector<ByteString> elements;
  size_t offset = 0;
  while (offset < value.size()) {
    const auto extent = PeekTlv(value.subspan(offset));
    if (!extent) break;
    elements.emplace_back(value.begin() + offset, value.begin() + offset + extent->total());
    offset += extent->total();
  }
  complete = offset == value.size();
  return elements;
}

// The value of the SEQUENCE at the start of bytes. When its declared length
// runs past the end (a store cut short), what there is of it.
std::optional<std::span<const uint8_t>> SequenceValue(std::span<const uint8_t> bytes,
                                                      bool& whole) {
  whole = false;
  if (bytes.empty() || bytes[0] != kTagSequence) return std::nullopt;
  size_t position = 1;
  uint32_t length = 0;
  try {
    length = ReadDerLength(bytes, position);
  } catch (const TLVException&) {
    return std::nullopt;
  }
  whole = bytes.size() - position >= length;
  return bytes.subspan(position, std::min<size_t>(length, bytes.size() - position));
}

// One field of an entry's SEQUENCE.
struct EntryField {
  uint32_t tag;
  std::span<const uint8_t> value;
};

std::array<EntryField, 6> IndexEntryFields(const CertInfoTag& c) {
  return {{{kTagOctetString, c.application},
           {kTagOctetString, c.identifier},
           {kTagUtf8String, c.label},
           {kTagContext0, kMarkerValue},
           {kTagOctetString, c.certificate},
           {kTagBitString, c.public_key_info}}};
}

// The object identifier last, and only when there is one.
std::span<const EntryField> DataEntryFields(const DataInfoTag& d, std::array<EntryField, 4>& fields) {
  fields = {{{kTagUtf8String, d.label},
             {kTagUtf8String, d.application},
             {kTagOctetString, d.value},
             {kTagOctetString, d.object_id}}};
  return std::span<const EntryField>(fields).first(d.object_id.empty() ? 3 : 4);
}

size_t FieldsSize(std::span<const EntryField> fields) {
  size_t size = 0;
  for (const EntryField& f : fields) size += EncodedTlvSize(f.tag, f.value.size());
  return size;
}

ByteString EncodeSequence(std::span<const EntryField> fields) {
  const size_t content = FieldsSize(fields);
  ByteString out(EncodedTlvSize(kTagSequence, content));
  size_t offset = EncodeTlvHeader(out, 0, kTagSequence, content);
  for (const EntryField& f : fields) offset = EncodeTlv(out, offset, f.tag, f.value);
  return out;
}

size_t TotalSize(const std::vector<ByteString>& encodings) {
  size_t total = 0;
  for (const auto& e : encodings) total += e.size();
  return total;
}

// One UPDATE BINARY: the bytes [offset, offset + length) of the new image.
struct Run {
  size_t offset;
  size_t length;
};

// The runs of bytes marked in needed, at most 255 bytes each, from the end
// of the file towards its start. A run may also cover bytes marked in
// allowed (bytes it writes unchanged, or may write early); two needed runs
// closer than kRunMergeGap over allowed bytes become one command.
std::vector<Run> MarkedRuns(const std::vector<bool>& needed, const std::vector<bool>& allowed) {
  std::vector<Run> runs;
  size_t i = 0;
  while (i < needed.size()) {
    if (!needed[i]) {
      ++i;
      continue;
    }
    size_t end = i + 1;  // one past the last needed byte of the run
    for (size_t j = end; j < needed.size() && j - i < command::kStoreChunkMax && allowed[j]; ++j) {
      if (needed[j]) {
        end = j + 1;
      } else if (j - end >= kRunMergeGap) {
        break;
      }
    }
    runs.push_back({i, end - i});
    i = end;
  }
  std::reverse(runs.begin(), runs.end());
  return runs;
}

// A filler takes the place of a removed entry until the entries behind it
// can move without risk: SEQUENCE { OCTET STRING (empty), OCTET STRING
// (zero bytes) }. Every reader skips it (no application, no label) and its
// second value is free space that may be written at any time.
constexpr size_t kFillerMin = 6;

// The value length of a TLV whose encoding takes exactly total bytes.
std::optional<size_t> ValueLengthFor(uint32_t tag, size_t total) {
  for (size_t header = 2; header <= 6 && header <= total; ++header) {
    if (EncodedTlvSize(tag, total - header) == total) return total - header;
  }
  return std::nullopt;
}

ByteString SingleFiller(size_t size) {
  if (size < kFillerMin) return {};
  const auto content = ValueLengthFor(kTagSequence, size);
  if (!content || *content < 2) return {};
  const auto free = ValueLengthFor(kTagOctetString, *content - 2);
  if (!free) return {};
  ByteString filler(size, 0);
  size_t offset = EncodeTlvHeader(filler, 0, kTagSequence, *content);
  offset = EncodeTlvHeader(filler, offset, kTagOctetString, 0);
  EncodeTlvHeader(filler, offset, kTagOctetString, *free);
  return filler;
}

// Fillers taking exactly size bytes (one, or two where DER lengths leave no
// single TLV of that size); empty when no filler is that small.
ByteString MakeFiller(size_t size) {
  if (ByteString one = SingleFiller(size); !one.empty()) return one;
  for (size_t first = kFillerMin; first < 2 * kFillerMin && first + kFillerMin <= size; ++first) {
    ByteString a = SingleFiller(first), b = SingleFiller(size - first);
    if (!a.empty() && !b.empty()) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    }
  }
  return {};
}

// The free bytes of a filler, relative to its start; nothing when the
// element is not one.
std::optional<Run> FillerSpace(std::span<const uint8_t> element) {
  const auto outer = PeekTlv(element);
  if (!outer || outer->number != kTagSequence || outer->total() != element.size()) {
    return std::nullopt;
  }
  const auto value = element.subspan(outer->header);
  if (value.size() < 4 || value[0] != kTagOctetString || value[1] != 0) return std::nullopt;
  const auto space = PeekTlv(value.subspan(2));
  if (!space || space->number != kTagOctetString || space->total() != value.size() - 2) {
    return std::nullopt;
  }
  return Run{outer->header + 2 + space->header, space->length};
}

// One element of the index or the data list, where it lies in the file.
struct Element {
  size_t offset;
  size_t size;
  bool filler;
};

// Where a file image keeps what. whole: everything parses as the format
// has it. readable: the length word and the list heads can be told, so
// that the complete entries before any damage can be kept by a rewrite.
struct StoreLayout {
  bool whole = false;
  bool readable = false;
  size_t index_length = 0;
  std::vector<Element> index, data;
  size_t list_offset = 0;   // where the data list starts, or would start
  bool list_present = false;
  size_t list_end = 0;      // past the data list; list_offset without one
};

// The SEQUENCE elements of the value at [offset, offset + length) of image,
// up to the first one that is cut short (other elements are passed over).
// True when they took every byte and all were SEQUENCEs.
bool SplitList(std::span<const uint8_t> image, size_t offset, size_t length,
               std::vector<Element>& elements) {
  const size_t end = offset + length;
  bool complete = true;
  while (offset < end) {
    const auto extent = PeekTlv(image.subspan(offset, end - offset));
    if (!extent) return false;
    // Another element is no entry; the reader steps over it too.
    if (extent->number != kTagSequence) {
      complete = false;
    } else {
      const auto encoding = image.subspan(offset, extent->total());
      elements.push_back({offset, extent->total(), FillerSpace(encoding).has_value()});
    }
    offset += extent->total();
  }
  return complete;
}

// The header of the SEQUENCE at offset: its value's offset and length, the
// length cut to the end of limit. False when there is no SEQUENCE header.
bool SequenceHead(std::span<const uint8_t> image, size_t offset, size_t limit, size_t& value,
                  size_t& length, bool& whole) {
  if (offset >= limit || image[offset] != kTagSequence) return false;
  size_t position = offset + 1;
  try {
    length = ReadDerLength(image.first(limit), position);
  } catch (const TLVException&) {
    return false;
  }
  value = position;
  whole = limit - position >= length;
  length = std::min(length, limit - position);
  return true;
}

StoreLayout ReadLayout(std::span<const uint8_t> image) {
  StoreLayout layout;
  if (image.size() < kLengthWordSize) return layout;
  const size_t index_length = static_cast<size_t>(image[0]) << 24 | image[1] << 16 |
                              image[2] << 8 | image[3];
  if (index_length > image.size() - kLengthWordSize) return layout;
  layout.index_length = index_length;
  const size_t index_end = kLengthWordSize + index_length;
  bool whole = true;
  if (index_length != 0) {
    size_t value = 0, length = 0;
    bool complete = false;
    if (!SequenceHead(image, kLengthWordSize, index_end, value, length, complete)) return layout;
    whole = complete && value + length == index_end;
    if (length != 0) {
      size_t inner = 0, inner_length = 0;
      if (!SequenceHead(image, value, value + length, inner, inner_length, complete)) {
        return layout;
      }
      whole = whole && complete && inner + inner_length == value + length;
      whole = SplitList(image, inner, inner_length, layout.index) && whole;
    }
  }
  layout.list_offset = layout.list_end = index_end;
  if (index_end < image.size() && image[index_end] != 0) {
    size_t value = 0, length = 0;
    bool complete = false;
    if (!SequenceHead(image, index_end, image.size(), value, length, complete)) return layout;
    layout.list_present = true;
    layout.list_end = value + length;
    whole = complete && SplitList(image, value, length, layout.data) && whole;
  }
  layout.readable = true;
  layout.whole = whole;
  return layout;
}

std::vector<ByteString> Encodings(std::span<const uint8_t> image,
                                  const std::vector<Element>& elements, bool with_fillers) {
  std::vector<ByteString> out;
  for (const Element& e : elements) {
    if (with_fillers || !e.filler) {
      out.emplace_back(image.begin() + e.offset, image.begin() + e.offset + e.size);
    }
  }
  return out;
}

// The entries a reader sees (fillers are free space).
StoreEntries VisibleEntries(std::span<const uint8_t> image, const StoreLayout& layout) {
  return {Encodings(image, layout.index, false), Encodings(image, layout.data, false)};
}

// Per byte of a whole image: whether what the readers find depends on it.
// Free bytes are those after the data list (but for the first, which must
// stay zero where there is no list) and the free space of fillers.
std::vector<bool> LiveBytes(std::span<const uint8_t> image, const StoreLayout& layout) {
  std::vector<bool> live(image.size(), false);
  const size_t end = layout.list_present ? layout.list_end
                                         : std::min(layout.list_offset + 1, image.size());
  std::fill(live.begin(), live.begin() + end, true);
  for (const auto* list : {&layout.index, &layout.data}) {
    for (const Element& e : *list) {
      if (!e.filler) continue;
      const Run space = *FillerSpace(image.subspan(e.offset, e.size));
      std::fill_n(live.begin() + e.offset + space.offset, space.length, false);
    }
  }
  return live;
}

// How a new image is written over the card's so that a write cut off at
// any command leaves a store that reads: first the changed bytes that are
// free on the card, then, in one command where they fit in one, the bytes
// that both images read (the commit), then the bytes the new image leaves
// free. A card store that is damaged is all live: its repair is written in
// commands from the end towards the start.
enum class WriteStep { kNone, kBefore, kCommit, kAfter };

std::vector<WriteStep> WriteSteps(std::span<const uint8_t> card, std::span<const uint8_t> image) {
  const StoreLayout card_layout = ReadLayout(card);
  const std::vector<bool> card_live = card_layout.whole ? LiveBytes(card, card_layout)
                                                        : std::vector<bool>(card.size(), true);
  const std::vector<bool> image_live = LiveBytes(image, ReadLayout(image));
  std::vector<WriteStep> steps(image.size(), WriteStep::kNone);
  for (size_t i = 0; i < image.size(); ++i) {
    if (card[i] == image[i]) continue;
    steps[i] = !card_live[i] ? WriteStep::kBefore
               : image_live[i] ? WriteStep::kCommit
                               : WriteStep::kAfter;
  }
  return steps;
}

// True when the commit of writing image over card is one command.
bool CommitsAtOnce(std::span<const uint8_t> card, std::span<const uint8_t> image) {
  const std::vector<WriteStep> steps = WriteSteps(card, image);
  const auto first = std::ranges::find(steps, WriteStep::kCommit);
  if (first == steps.end()) return true;
  const auto last = std::find(steps.rbegin(), steps.rend(), WriteStep::kCommit);
  return static_cast<size_t>(last.base() - first) <= command::kStoreChunkMax;
}

// The image with [offset, offset + bytes.size()) replaced.
ByteString Patched(std::span<const uint8_t> image, size_t offset, std::span<const uint8_t> bytes) {
  ByteString out(image.begin(), image.end());
  std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
  return out;
}

// The single change an edit made to a list: the position of the entry it
// took out, or of the one it appended (the size of before).
enum class ListChange { kNone, kRemoved, kAppended, kOther };

ListChange Compare(const std::vector<ByteString>& before, const std::vector<ByteString>& after,
                   size_t& position) {
  if (after == before) return ListChange::kNone;
  if (after.size() == before.size() + 1 && std::equal(before.begin(), before.end(), after.begin())) {
    position = before.size();
    return ListChange::kAppended;
  }
  if (after.size() + 1 == before.size()) {
    const auto diverge = std::mismatch(after.begin(), after.end(), before.begin());
    position = static_cast<size_t>(diverge.first - after.begin());
    if (std::equal(diverge.first, after.end(), diverge.second + 1)) return ListChange::kRemoved;
  }
  return ListChange::kOther;
}

}  // namespace

namespace {

// The elements of a list's value as far as they can be told apart, but for
// fillers, which are free space.
std::vector<ByteString> WithoutFillers(std::span<const uint8_t> value) {
  bool complete = false;
  std::vector<ByteString> elements = SplitElements(value, complete);
  std::erase_if(elements, [](const ByteString& e) { return FillerSpace(e).has_value(); });
  return elements;
}

}  // namespace

ObjectStoreContents ReadObjectStore(SlotRecord& record) {
  ObjectStoreContents contents;
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return contents;
  CK_RV rv = CKR_OK;
  const size_t size = SelectStore(record, rv);
  if (size == 0) return contents;

  ByteString word;
  if (!ReadChunks(record, 0, kLengthWordSize, word)) return contents;
  const uint32_t index_length = static_cast<uint32_t>(word[0]) << 24 | word[1] << 16 |
                                word[2] << 8 | word[3];
  size_t offset = kLengthWordSize;
  if (index_length != 0) {
    if (index_length > size - std::min(size, kLengthWordSize)) return contents;
    ByteString index;
    // A chunk that fails cuts the index short; what was read is kept.
    (void)ReadChunks(record, offset, index_length, index);
    offset += index.size();
    contents.index = std::move(index);
  }

  ByteString head;
  if (offset + kLengthWordSize > size || !ReadChunks(record, offset, kLengthWordSize, head) ||
      head[0] != kTagSequence) {
    return contents;
  }
  size_t total = 0;
  try {
    size_t position = 1;
    const uint32_t content = ReadDerLength(head, position);
    total = position + content;
  } catch (const TLVException&) {
    return contents;
  }
  if (total > size - offset) return {};
  ByteString list(head.begin(), head.begin() + std::min(total, head.size()));
  if (total > head.size() &&
      !ReadChunks(record, offset + head.size(), total - head.size(), list)) {
    return {};
  }
  contents.data_list = std::move(list);
  return contents;
}

std::vector<ByteString> SplitIndex(std::span<const uint8_t> index) {
  bool whole = false;
  const auto outer = SequenceValue(index, whole);
  if (!outer) return {};
  const auto inner = SequenceValue(*outer, whole);
  if (!inner) return {};
  return WithoutFillers(*inner);
}

std::vector<ByteString> SplitDataList(std::span<const uint8_t> data_list) {
  bool whole = false;
  const auto list = SequenceValue(data_list, whole);
  if (!list) return {};
  return WithoutFillers(*list);
}

CK_RV ReadIndexEntry(std::span<const uint8_t> encoding, StoreIndexEntry& entry) {
  entry = {};
  try {
    Tag::Ptr found = Tag::Parse(encoding);
    if (found->number() != kTagSequence) return CKR_FUNCTION_FAILED;
    StoreIndexEntry e;
    e.application = Copy(found->FindChild(kTagOctetString));
    e.identifier = Copy(found->FindNextChild(kTagOctetString));
    e.label = Copy(found->FindChild(kTagUtf8String));
    if (Tag::Ptr certificate = found->FindNextChild(kTagOctetString)) {
      e.certificate = Copy(certificate);
      if (Tag::Ptr key = found->FindNextChild(kTagBitString)) {
        // The unused-bits byte, then, for a DSTU 4145 key, the DER OCTET
        // STRING of the point. Other keys (an EC point in the clear, an RSA
        // key) are not read as a point.
        std::span<const uint8_t> bits = key->value();
        if (bits.size() > 1) {
          try {
            size_t consumed = 0;
            Tag::Ptr point = Tag::Parse(bits.subspan(1), consumed);
            if (point->number() == kTagOctetString && consumed == bits.size() - 1) {
              e.public_point = Copy(point);
            }
          } catch (const TLVException&) {
          }
        }
      }
    }
    entry = std::move(e);
    return CKR_OK;
  } catch (const TLVException&) {
    return CKR_FUNCTION_FAILED;
  }
}

DataObjectRecord ParseDataObjectEntry(Tag& entry) {
  DataObjectRecord record;
  record.label = Copy(entry.FindChild(kTagUtf8String));
  record.application = Copy(entry.FindNextChild(kTagUtf8String));
  record.value = Copy(entry.FindChild(kTagOctetString));
  record.object_id = Copy(entry.FindNextChild(kTagOctetString));
  return record;
}

CK_RV ParseDataObjectList(std::span<const uint8_t> data_list,
                          std::vector<DataObjectRecord>& records) {
  records.clear();
  bool whole = false;
  if (!SequenceValue(data_list, whole)) return CKR_FUNCTION_FAILED;
  for (ByteString& encoding : SplitDataList(data_list)) {
    if (encoding[0] != kTagSequence) continue;
    try {
      Tag::Ptr entry = Tag::Parse(encoding);
      DataObjectRecord record = ParseDataObjectEntry(*entry);
      record.encoding = std::move(encoding);
      records.push_back(std::move(record));
    } catch (const TLVException&) {
      // A damaged entry is skipped; the ones after it are still read.
    }
  }
  return CKR_OK;
}

CK_RV ParseDataObjectList(std::span<const uint8_t> data_list, CK_SLOT_ID slot_id,
                          TokenObjectList& objects) {
  objects.clear();
  std::vector<DataObjectRecord> records;
  CK_RV rv = ParseDataObjectList(data_list, records);
  if (rv != CKR_OK) return rv;
  for (const DataObjectRecord& record : records) {
    if (auto object = BuildDataObject(record.Info(slot_id))) {
      object->store_entry = record.encoding;
      objects.push_back(std::move(object));
    }
  }
  return CKR_OK;
}

size_t GetEntryEncodedSize(const CertInfoTag& entry) { return FieldsSize(IndexEntryFields(entry)); }

ByteString EncodeIndexEntry(const CertInfoTag& c) { return EncodeSequence(IndexEntryFields(c)); }

ByteString EncodeDataEntry(const DataInfoTag& d) {
  std::array<EntryField, 4> fields;
  return EncodeSequence(DataEntryFields(d, fields));
}

bool ParseStoreImage(std::span<const uint8_t> image, StoreEntries& entries) {
  StoreEntries found;
  const bool whole = ParseStorePrefix(image, found) == StoreCondition::kWhole;
  entries = whole ? std::move(found) : StoreEntries{};
  return whole;
}

StoreCondition ParseStorePrefix(std::span<const uint8_t> image, StoreEntries& entries) {
  entries = {};
  const StoreLayout layout = ReadLayout(image);
  if (!layout.readable) return StoreCondition::kUnreadable;
  entries = VisibleEntries(image, layout);
  return layout.whole ? StoreCondition::kWhole : StoreCondition::kDamaged;
}

ByteString BuildObjectStoreImage(const StoreEntries& entries, size_t size,
                                 uint32_t& index_length) {
  const size_t entries_size = TotalSize(entries.index);
  const size_t inner_size = EncodedTlvSize(kTagSequence, entries_size);
  const size_t index_size = entries.index.empty() ? 0 : EncodedTlvSize(kTagSequence, inner_size);
  const size_t data_size = TotalSize(entries.data);
  const size_t list_size = entries.data.empty() ? 0 : EncodedTlvSize(kTagSequence, data_size);
  index_length = static_cast<uint32_t>(index_size);
  if (kLengthWordSize + index_size + list_size > size) return {};

  ByteString image(size, 0);
  image[0] = static_cast<uint8_t>(index_size >> 24);
  image[1] = static_cast<uint8_t>(index_size >> 16);
  image[2] = static_cast<uint8_t>(index_size >> 8);
  image[3] = static_cast<uint8_t>(index_size);
  size_t offset = kLengthWordSize;
  auto append = [&](const ByteString& e) {
    std::memcpy(image.data() + offset, e.data(), e.size());
    offset += e.size();
  };
  if (index_size != 0) {
    offset = EncodeTlvHeader(image, offset, kTagSequence, inner_size);
    offset = EncodeTlvHeader(image, offset, kTagSequence, entries_size);
    for (const auto& e : entries.index) append(e);
  }
  if (list_size != 0) {
    offset = EncodeTlvHeader(image, offset, kTagSequence, data_size);
    for (const auto& e : entries.data) append(e);
  }
  return image;
}

namespace {

ByteString BuildImage(const StoreEntries& entries, size_t size) {
  uint32_t index_length = 0;
  return BuildObjectStoreImage(entries, size, index_length);
}

std::vector<Run> OrderedRuns(ByteString card, std::span<const uint8_t> image, size_t& unreadable);

// The image to write for an edit of a whole store, made so that its commit
// is one command wherever the layout allows it:
// - an entry taken out of the end of its list shortens the list's header;
//   anywhere else it becomes a filler of its size (the entries behind it do
//   not move);
// - a new entry takes the place of a filler of its list that it fits, or is
//   appended where that moves nothing that is read;
// - anything else, or a change that does not fit beside the fillers, is a
//   rewrite without fillers (or, for an index entry in front of a longer
//   data list, the list moved behind a filler, where that leaves fewer
//   entries unreadable between the commands);
// - a rewrite without fillers is taken first wherever it commits at once.
// Empty when the entries do not fit.
ByteString PlanImage(std::span<const uint8_t> card, const StoreLayout& layout,
                     const StoreEntries& before, const StoreEntries& after) {
  const size_t size = card.size();
  const ByteString compact = BuildImage(after, size);
  size_t index_at = 0, data_at = 0;
  const ListChange index_change = Compare(before.index, after.index, index_at);
  const ListChange data_change = Compare(before.data, after.data, data_at);
  if (index_change == ListChange::kNone && data_change == ListChange::kNone) {
    return ByteString(card.begin(), card.end());
  }
  const bool index_changed = index_change != ListChange::kNone;
  if (index_changed == (data_change != ListChange::kNone)) return compact;
  const ListChange change = index_changed ? index_change : data_change;
  const size_t position = index_changed ? index_at : data_at;
  const std::vector<Element>& elements = index_changed ? layout.index : layout.data;
  StoreEntries kept{Encodings(card, layout.index, true), Encodings(card, layout.data, true)};
  std::vector<ByteString>& list = index_changed ? kept.index : kept.data;

  // Without fillers first: the rewrite reclaims them whenever that is safe.
  std::vector<ByteString> candidates = {compact}, fallbacks;
  if (change == ListChange::kRemoved) {
    // The element of the position-th visible entry.
    size_t seen = 0, j = 0;
    for (; j < elements.size(); ++j) {
      if (!elements[j].filler && seen++ == position) break;
    }
    if (j == elements.size()) return compact;
    std::vector<ByteString> without = list;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(j));
    std::swap(list, without);
    candidates.push_back(BuildImage(kept, size));
    std::swap(list, without);
    const ByteString filler = MakeFiller(elements[j].size);
    if (!filler.empty()) candidates.push_back(Patched(card, elements[j].offset, filler));
  } else if (change == ListChange::kAppended) {
    const ByteString& entry = (index_changed ? after.index : after.data).back();
    // Each run of adjacent fillers is one free place.
    for (size_t j = 0; j < elements.size(); ++j) {
      if (!elements[j].filler) continue;
      size_t free = 0;
      for (size_t k = j; k < elements.size() && elements[k].filler; ++k) free += elements[k].size;
      const size_t offset = elements[j].offset;
      while (j + 1 < elements.size() && elements[j + 1].filler) ++j;
      if (free < entry.size()) continue;
      ByteString bytes = entry;
      if (free > entry.size()) {
        const ByteString rest = MakeFiller(free - entry.size());
        if (rest.empty()) continue;
        bytes.insert(bytes.end(), rest.begin(), rest.end());
      }
      candidates.push_back(Patched(card, offset, bytes));
    }
    list.push_back(entry);
    candidates.push_back(BuildImage(kept, size));
    // An index entry in front of a data list longer than itself: the list
    // moves behind a filler that puts its new place past its old one, so
    // that it is written whole before the length word names it, and only
    // the new entry is unreadable while the old list's bytes are written
    // over.
    if (index_changed && layout.list_present) {
      const size_t old_end = layout.list_end;
      for (size_t room = 0; room < old_end; ++room) {
        const ByteString filler = room == 0 ? ByteString{} : MakeFiller(room);
        if (room != 0 && filler.empty()) continue;
        if (!filler.empty()) list.push_back(filler);
        ByteString image = BuildImage(kept, size);
        if (!filler.empty()) list.pop_back();
        if (image.empty()) break;
        const size_t index_length = static_cast<size_t>(image[0]) << 24 | image[1] << 16 |
                                    image[2] << 8 | image[3];
        if (kLengthWordSize + index_length >= old_end) {
          fallbacks.push_back(std::move(image));
          break;
        }
        room = std::max(room, old_end - kLengthWordSize - index_length + room) - 1;
      }
    }
  }
  for (const ByteString& candidate : candidates) {
    if (!candidate.empty() && CommitsAtOnce(card, candidate)) return candidate;
  }
  // None commits at once: the write that leaves fewer entries unreadable
  // between its commands.
  ByteString best = compact;
  size_t best_unreadable = 0;
  if (!compact.empty()) (void)OrderedRuns(ByteString(card.begin(), card.end()), compact, best_unreadable);
  for (ByteString& fallback : fallbacks) {
    size_t unreadable = 0;
    (void)OrderedRuns(ByteString(card.begin(), card.end()), fallback, unreadable);
    if (best.empty() || unreadable < best_unreadable) {
      best = std::move(fallback);
      best_unreadable = unreadable;
    }
  }
  return best;
}

// Sends the bytes of image at the runs.
CK_RV SendRuns(SlotRecord& record, const std::vector<Run>& runs, std::span<const uint8_t> image,
               ByteString& card) {
  ApduBuffer apdu;
  for (const Run& run : runs) {
    const auto bytes = image.subspan(run.offset, run.length);
    if (command::UpdateStore(apdu, static_cast<uint16_t>(run.offset), bytes) != CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
      return CKR_DEVICE_ERROR;
    }
    std::copy(bytes.begin(), bytes.end(), card.begin() + static_cast<std::ptrdiff_t>(run.offset));
  }
  return CKR_OK;
}

// How many of the entries the card's store and image both hold a reader
// misses in the store that card would be.
size_t MissingEntries(std::span<const uint8_t> card, const StoreEntries& kept) {
  StoreEntries now;
  (void)ParseStorePrefix(card, now);
  size_t missing = 0;
  for (const auto& [list, found] : {std::pair{&kept.index, &now.index}, {&kept.data, &now.data}}) {
    for (const ByteString& e : *list) missing += std::ranges::find(*found, e) == found->end();
  }
  return missing;
}

// The entries both a and b hold.
StoreEntries Common(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  StoreEntries first, second, common;
  (void)ParseStorePrefix(a, first);
  (void)ParseStorePrefix(b, second);
  for (const auto& [x, y, out] : {std::tuple{&first.index, &second.index, &common.index},
                                  {&first.data, &second.data, &common.data}}) {
    for (const ByteString& e : *x) {
      if (std::ranges::find(*y, e) != y->end()) out->push_back(e);
    }
  }
  return common;
}

// The commands that write image over the card's store, in the order of
// WriteSteps. A commit that takes more than one command is sent in the
// order, from the end of the file or from its start, that leaves fewer
// entries unreadable after its commands; unreadable receives their sum over
// those commands (0 for a write that keeps every entry readable throughout).
std::vector<Run> OrderedRuns(ByteString card, std::span<const uint8_t> image, size_t& unreadable) {
  unreadable = 0;
  std::vector<bool> changed(image.size()), any(image.size(), true);
  for (size_t i = 0; i < image.size(); ++i) changed[i] = card[i] != image[i];
  // A change that one command carries needs no order.
  if (std::vector<Run> runs = MarkedRuns(changed, any); runs.size() <= 1) return runs;
  const std::vector<WriteStep> steps = WriteSteps(card, image);
  const bool at_once = CommitsAtOnce(card, image);
  const StoreEntries kept = Common(card, image);
  std::vector<Run> ordered;
  for (const WriteStep step : {WriteStep::kBefore, WriteStep::kCommit, WriteStep::kAfter}) {
    std::vector<bool> needed(image.size()), allowed(image.size());
    for (size_t i = 0; i < image.size(); ++i) {
      needed[i] = steps[i] == step && card[i] != image[i];
      allowed[i] = needed[i] || card[i] == image[i];
    }
    std::vector<Run> runs;
    if (step != WriteStep::kCommit) {
      runs = MarkedRuns(needed, allowed);
    } else if (at_once) {
      const auto first = std::ranges::find(needed, true);
      if (first != needed.end()) {
        const auto last = std::find(needed.rbegin(), needed.rend(), true);
        runs.push_back({static_cast<size_t>(first - needed.begin()),
                        static_cast<size_t>(last.base() - first)});
      }
    } else {
      runs = MarkedRuns(needed, any);
      size_t losses[2] = {0, 0};
      for (int order = 0; order < 2; ++order) {
        ByteString trial = card;
        for (size_t k = 0; k + 1 < runs.size(); ++k) {
          const Run& run = order == 0 ? runs[k] : runs[runs.size() - 1 - k];
          std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(run.offset), run.length,
                      trial.begin() + static_cast<std::ptrdiff_t>(run.offset));
          losses[order] += MissingEntries(trial, kept);
        }
      }
      if (losses[1] < losses[0]) std::reverse(runs.begin(), runs.end());
      unreadable = std::min(losses[0], losses[1]);
    }
    for (const Run& run : runs) {
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(run.offset), run.length,
                  card.begin() + static_cast<std::ptrdiff_t>(run.offset));
    }
    ordered.insert(ordered.end(), runs.begin(), runs.end());
  }
  return ordered;
}

}  // namespace

CK_RV EditObjectStore(SlotRecord& record, const std::function<CK_RV(StoreEntries&)>& edit) {
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return transaction.status();
  CK_RV rv = CKR_OK;
  const size_t size = SelectStore(record, rv);
  if (size == 0) return rv != CKR_OK && rv != CKR_DEVICE_ERROR ? rv : CKR_DEVICE_ERROR;

  // The card's own content is what gets edited, so that entries written by
  // others, or not understood here, stay exactly as they are.
  ByteString card;
  card.reserve(size);
  if (!ReadChunks(record, 0, size, card)) return CKR_DEVICE_ERROR;
  // A store damaged behind its complete entries (a write cut off by a
  // pulled card) is edited from those entries, and the rewrite repairs it;
  // one whose length word or list heads cannot be told is left alone.
  const StoreLayout layout = ReadLayout(card);
  if (!layout.readable) return CKR_DEVICE_ERROR;
  StoreEntries entries = VisibleEntries(card, layout);
  const StoreEntries before = entries;
  if (rv = edit(entries); rv != CKR_OK) return rv;
  const ByteString image = layout.whole ? PlanImage(card, layout, before, entries)
                                        : BuildImage(entries, size);
  if (image.empty()) return CKR_DEVICE_MEMORY;
  size_t unreadable = 0;
  if (rv = SendRuns(record, OrderedRuns(card, image, unreadable), image, card); rv != CKR_OK) {
    return rv;
  }

  // The bytes after the index, kept little-endian in EF01 for the card's
  // other users.
  const uint32_t index_length = static_cast<uint32_t>(image[0]) << 24 | image[1] << 16 |
                                image[2] << 8 | image[3];
  const uint32_t remainder = static_cast<uint32_t>(size - kLengthWordSize - index_length);
  const uint8_t word[4] = {static_cast<uint8_t>(remainder), static_cast<uint8_t>(remainder >> 8),
                           static_cast<uint8_t>(remainder >> 16),
                           static_cast<uint8_t>(remainder >> 24)};
  ApduBuffer apdu;
  rv = command::SelectTokenFlagsFile(apdu);
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
  if (rv == CKR_OK) rv = command::ReadStoreRemainderWord(apdu);
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
  if (rv != CKR_OK) return rv;
  if (apdu.length == sizeof word && std::memcmp(apdu.data, word, sizeof word) == 0) return CKR_OK;
  rv = command::UpdateStoreRemainderWord(apdu, word);
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
  return rv;
}

CK_RV WriteObjectStore(SlotRecord& record, const std::vector<CertInfoTag>& certificates,
                       const std::vector<DataInfoTag>& data_objects) {
  return EditObjectStore(record, [&](StoreEntries& entries) {
    entries = {};
    for (const auto& c : certificates) entries.index.push_back(EncodeIndexEntry(c));
    for (const auto& d : data_objects) entries.data.push_back(EncodeDataEntry(d));
    return CKR_OK;
  });
}

}  // namespace lumvarin
