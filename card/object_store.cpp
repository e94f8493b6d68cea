#include "card/object_store.h"

#include <algorithm>
#include <array>
#include <cstring>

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

bool AllSequences(const std::vector<ByteString>& elements) {
  return std::ranges::all_of(elements,
                             [](const ByteString& e) { return !e.empty() && e[0] == kTagSequence; });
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

// The runs of bytes in which the new image differs from the card's, at most
// 255 bytes each, from the end of the file towards its start.
std::vector<Run> ChangedRuns(std::span<const uint8_t> card, std::span<const uint8_t> image) {
  std::vector<Run> runs;
  size_t i = 0;
  while (i < image.size()) {
    if (card[i] == image[i]) {
      ++i;
      continue;
    }
    size_t end = i + 1;  // one past the last differing byte of the run
    for (size_t j = end; j < image.size() && j - i < command::kStoreChunkMax; ++j) {
      if (card[j] != image[j]) {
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
  bool complete = false;
  return SplitElements(*inner, complete);
}

std::vector<ByteString> SplitDataList(std::span<const uint8_t> data_list) {
  bool whole = false;
  const auto list = SequenceValue(data_list, whole);
  if (!list) return {};
  bool complete = false;
  return SplitElements(*list, complete);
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
  entries = {};
  if (image.size() < kLengthWordSize) return false;
  const size_t index_length = static_cast<size_t>(image[0]) << 24 | image[1] << 16 |
                              image[2] << 8 | image[3];
  if (index_length > image.size() - kLengthWordSize) return false;
  StoreEntries found;
  if (index_length != 0) {
    const auto index = image.subspan(kLengthWordSize, index_length);
    const auto outer = PeekTlv(index);
    if (!outer || outer->number != kTagSequence || outer->total() != index.size()) return false;
    const auto outer_value = index.subspan(outer->header);
    if (!outer_value.empty()) {
      const auto inner = PeekTlv(outer_value);
      if (!inner || inner->number != kTagSequence || inner->total() != outer_value.size()) {
        return false;
      }
      bool complete = false;
      found.index = SplitElements(outer_value.subspan(inner->header), complete);
      if (!complete || !AllSequences(found.index)) return false;
    }
  }
  const auto rest = image.subspan(kLengthWordSize + index_length);
  if (!rest.empty() && rest[0] != 0) {
    const auto list = PeekTlv(rest);
    if (!list || list->number != kTagSequence) return false;
    bool complete = false;
    found.data = SplitElements(rest.subspan(list->header, list->length), complete);
    if (!complete || !AllSequences(found.data)) return false;
  }
  entries = std::move(found);
  return true;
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
  StoreEntries entries;
  // A store that does not parse (damaged, or interrupted while written) is
  // left alone: rewriting it from what could be read would lose the rest.
  if (!ParseStoreImage(card, entries)) return CKR_DEVICE_ERROR;
  if (rv = edit(entries); rv != CKR_OK) return rv;
  uint32_t index_length = 0;
  const ByteString image = BuildObjectStoreImage(entries, size, index_length);
  if (image.empty()) return CKR_DEVICE_MEMORY;

  // Highest offsets first: new entries and the data list are in place before
  // the length word and the headers at the start of the file name them.
  ApduBuffer apdu;
  for (const Run& run : ChangedRuns(card, image)) {
    if (command::UpdateStore(apdu, static_cast<uint16_t>(run.offset),
                             std::span(image).subspan(run.offset, run.length)) != CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
      return CKR_DEVICE_ERROR;
    }
  }

  // The bytes after the index, kept little-endian in EF01 for the card's
  // other users.
  const uint32_t remainder = static_cast<uint32_t>(size - kLengthWordSize - index_length);
  const uint8_t word[4] = {static_cast<uint8_t>(remainder), static_cast<uint8_t>(remainder >> 8),
                           static_cast<uint8_t>(remainder >> 16),
                           static_cast<uint8_t>(remainder >> 24)};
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
