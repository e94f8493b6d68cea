#include "card/object_store.h"

#include <algorithm>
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
constexpr uint8_t kMarker[] = {0x80, 0x01, 0xFF};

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

// An attribute of a store object, at most max bytes; false when the object
// does not hold it or it is longer.
bool ReadAttribute(const TokenObject& object, CK_ATTRIBUTE_TYPE type, ByteString& out,
                   size_t max = SIZE_MAX) {
  auto it = object.attributes.find(type);
  if (it == object.attributes.end() || it->second.size() > max) return false;
  out = it->second;
  return true;
}

size_t EncodeDataEntry(std::span<uint8_t> out, size_t offset, const DataInfoTag& d,
                       size_t content) {
  offset = EncodeTlvHeader(out, offset, kTagSequence, content);
  offset = EncodeTlv(out, offset, kTagUtf8String, d.label);
  offset = EncodeTlv(out, offset, kTagUtf8String, d.application);
  offset = EncodeTlv(out, offset, kTagOctetString, d.value);
  if (!d.object_id.empty()) offset = EncodeTlv(out, offset, kTagOctetString, d.object_id);
  return offset;
}

size_t DataEntryContentSize(const DataInfoTag& d) {
  size_t size = EncodedTlvSize(kTagUtf8String, d.label.size()) +
                EncodedTlvSize(kTagUtf8String, d.application.size()) +
                EncodedTlvSize(kTagOctetString, d.value.size());
  if (!d.object_id.empty()) size += EncodedTlvSize(kTagOctetString, d.object_id.size());
  return size;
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

CK_RV ReadIndexEntry(std::span<const uint8_t> index, size_t n, StoreIndexEntry& entry) {
  entry = {};
  try {
    Tag::Ptr outer = Tag::Parse(index);
    Tag::Ptr entries = outer->FindChild(kTagSequence);
    Tag::Ptr found = entries != nullptr ? entries->FindChild(kTagSequence) : nullptr;
    for (size_t i = 1; i < n && found != nullptr; ++i) found = entries->FindNextChild(kTagSequence);
    if (n == 0 || found == nullptr) return CKR_DATA_LEN_RANGE;

    StoreIndexEntry e;
    e.application = Copy(found->FindChild(kTagOctetString));
    e.identifier = Copy(found->FindNextChild(kTagOctetString));
    e.label = Copy(found->FindChild(kTagUtf8String));
    if (Tag::Ptr certificate = found->FindNextChild(kTagOctetString)) {
      e.certificate = Copy(certificate);
      if (Tag::Ptr key = found->FindNextChild(kTagBitString)) {
        // The unused-bits byte, then the DER OCTET STRING of the point.
        std::span<const uint8_t> bits = key->value();
        Tag::Ptr point = Tag::Parse(bits.empty() ? bits : bits.subspan(1));
        if (point->number() == kTagOctetString) e.public_point = Copy(point);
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
  try {
    Tag::Ptr list = Tag::Parse(data_list);
    for (const Tag::Ptr& child : list->children()) {
      if (child->number() == kTagSequence) records.push_back(ParseDataObjectEntry(*child));
    }
    return CKR_OK;
  } catch (const TLVException&) {
    records.clear();
    return CKR_FUNCTION_FAILED;
  }
}

CK_RV ParseDataObjectList(std::span<const uint8_t> data_list, CK_SLOT_ID slot_id,
                          TokenObjectList& objects) {
  objects.clear();
  std::vector<DataObjectRecord> records;
  CK_RV rv = ParseDataObjectList(data_list, records);
  if (rv != CKR_OK) return rv;
  for (const DataObjectRecord& record : records) {
    if (auto object = BuildDataObject(record.Info(slot_id))) objects.push_back(std::move(object));
  }
  return CKR_OK;
}

size_t GetEntryEncodedSize(const CertInfoTag& entry) {
  return EncodedTlvSize(kTagOctetString, entry.application.size()) +
         EncodedTlvSize(kTagOctetString, entry.identifier.size()) +
         EncodedTlvSize(kTagUtf8String, entry.label.size()) + sizeof kMarker +
         EncodedTlvSize(kTagOctetString, entry.certificate.size()) +
         EncodedTlvSize(kTagBitString, entry.public_key_info.size());
}

std::vector<CertInfoTag> BuildCertInfoTags(const TokenObjectList& certificates,
                                           const TokenObjectList& public_keys) {
  std::vector<CertInfoTag> entries;
  for (const auto& certificate : certificates) {
    CertInfoTag entry;
    if (certificate == nullptr || !ReadAttribute(*certificate, CKA_LABEL, entry.label) ||
        !ReadAttribute(*certificate, CKA_PUBLIC_KEY_INFO, entry.public_key_info) ||
        !ReadAttribute(*certificate, CKA_VALUE, entry.certificate) ||
        !ReadAttribute(*certificate, CKA_ID, entry.identifier, kStoreIdentifierMax)) {
      return {};
    }
    for (const auto& key : public_keys) {
      ByteString key_id;
      if (key == nullptr || !ReadAttribute(*key, CKA_ID, key_id, kStoreIdentifierMax)) return {};
      if (key_id != entry.identifier) continue;
      SlotDataTag tag;
      CertInfoTag matched = entry;
      if (ParseSlotDataTag(key->key_application, tag)) {
        matched.application.assign(tag.aid, tag.aid + tag.aid_length);
      }
      entries.push_back(std::move(matched));
    }
  }
  return entries;
}

std::vector<DataInfoTag> BuildDataInfoTags(const TokenObjectList& data_objects) {
  std::vector<DataInfoTag> entries;
  for (const auto& object : data_objects) {
    DataInfoTag entry;
    if (object == nullptr || !ReadAttribute(*object, CKA_LABEL, entry.label) ||
        !ReadAttribute(*object, CKA_APPLICATION, entry.application) ||
        !ReadAttribute(*object, CKA_VALUE, entry.value) ||
        !ReadAttribute(*object, CKA_OBJECT_ID, entry.object_id) || entry.label.empty() ||
        entry.application.empty() || entry.value.empty()) {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

ByteString BuildObjectStoreImage(const std::vector<CertInfoTag>& certificates,
                                 const std::vector<DataInfoTag>& data_objects, size_t size,
                                 uint32_t& index_length) {
  size_t entries_size = 0;
  for (const auto& c : certificates) {
    if (!c.certificate.empty()) entries_size += EncodedTlvSize(kTagSequence, GetEntryEncodedSize(c));
  }
  const size_t inner_size = EncodedTlvSize(kTagSequence, entries_size);
  const size_t index_size = entries_size == 0 ? 0 : EncodedTlvSize(kTagSequence, inner_size);
  size_t data_size = 0;
  for (const auto& d : data_objects) {
    if (!d.value.empty()) data_size += EncodedTlvSize(kTagSequence, DataEntryContentSize(d));
  }
  const size_t list_size = data_size == 0 ? 0 : EncodedTlvSize(kTagSequence, data_size);
  index_length = static_cast<uint32_t>(index_size);
  if (kLengthWordSize + index_size + list_size > size) return {};

  ByteString image(size, 0);
  image[0] = static_cast<uint8_t>(index_size >> 24);
  image[1] = static_cast<uint8_t>(index_size >> 16);
  image[2] = static_cast<uint8_t>(index_size >> 8);
  image[3] = static_cast<uint8_t>(index_size);
  size_t offset = kLengthWordSize;
  if (index_size != 0) {
    offset = EncodeTlvHeader(image, offset, kTagSequence, inner_size);
    offset = EncodeTlvHeader(image, offset, kTagSequence, entries_size);
    for (const auto& c : certificates) {
      if (c.certificate.empty()) continue;
      offset = EncodeTlvHeader(image, offset, kTagSequence, GetEntryEncodedSize(c));
      offset = EncodeTlv(image, offset, kTagOctetString, c.application);
      offset = EncodeTlv(image, offset, kTagOctetString, c.identifier);
      offset = EncodeTlv(image, offset, kTagUtf8String, c.label);
      std::memcpy(image.data() + offset, kMarker, sizeof kMarker);
      offset += sizeof kMarker;
      offset = EncodeTlv(image, offset, kTagOctetString, c.certificate);
      offset = EncodeTlv(image, offset, kTagBitString, c.public_key_info);
    }
  }
  if (data_size != 0) {
    offset = EncodeTlvHeader(image, offset, kTagSequence, data_size);
    for (const auto& d : data_objects) {
      if (!d.value.empty()) offset = EncodeDataEntry(image, offset, d, DataEntryContentSize(d));
    }
  }
  return image;
}

CK_RV WriteObjectStore(SlotRecord& record, const std::vector<CertInfoTag>& certificates,
                       const std::vector<DataInfoTag>& data_objects) {
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return transaction.status();
  CK_RV rv = CKR_OK;
  const size_t size = SelectStore(record, rv);
  if (size == 0) return CKR_DEVICE_ERROR;
  uint32_t index_length = 0;
  const ByteString image = BuildObjectStoreImage(certificates, data_objects, size, index_length);
  if (image.empty()) return CKR_DEVICE_MEMORY;

  ApduBuffer apdu;
  for (size_t offset = 0; offset < size; offset += command::kStoreChunkMax) {
    const size_t chunk = std::min(command::kStoreChunkMax, size - offset);
    const std::span<const uint8_t> wanted(image.data() + offset, chunk);
    if (command::ReadStore(apdu, static_cast<uint16_t>(offset), chunk) != CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
      return CKR_DEVICE_ERROR;
    }
    if (apdu.length == chunk && std::equal(wanted.begin(), wanted.end(), apdu.data)) continue;
    if (command::UpdateStore(apdu, static_cast<uint16_t>(offset), wanted) != CKR_OK ||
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

}  // namespace lumvarin
