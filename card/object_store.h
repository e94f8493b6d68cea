// The object store on the card (3F00/DF01/EF0A): an index that ties each
// certificate to the key application of its key, then a DER list of data
// objects, then zero bytes to the end of the file.
//
//   offset 0      L, the index length (4 bytes, big-endian; 0: no index)
//   offset 4      SEQUENCE { SEQUENCE { index entry… } }          (L bytes)
//   offset 4 + L  SEQUENCE { data entry… }            (absent without data)
//
// index entry: SEQUENCE { OCTET STRING application, OCTET STRING CKA_ID,
//   UTF8String label, [0] FF, OCTET STRING certificate,
//   BIT STRING public key info }
// data entry: SEQUENCE { UTF8String label, UTF8String application,
//   OCTET STRING value, [OCTET STRING object id] }
//
// The card is shared with other tools, and its content is untrusted input.
// The reader lists what it can and skips what it cannot; the writer edits
// the entries it finds on the card and carries every other entry over byte
// for byte, whether or not this module understands it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "card/device.h"
#include "card/object_info.h"
#include "card/slot.h"
#include "card/tlv.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

using ByteString = std::vector<uint8_t>;

// The index and data list as read from the card; a part the card does not
// hold (or that could not be read) is absent.
struct ObjectStoreContents {
  std::optional<ByteString> index;
  std::optional<ByteString> data_list;
};

// Reads the store inside one card transaction. Nothing usable gives an
// empty result; a data list that cannot be read whole gives nothing at all.
ObjectStoreContents ReadObjectStore(SlotRecord& record);

// The encodings of the entries of an index, in order, as far as they can be
// told apart: an index cut short or damaged yields its complete entries up
// to the damage. Each entry is one whole TLV as stored; fillers (see
// ParseStoreImage) are left out.
std::vector<ByteString> SplitIndex(std::span<const uint8_t> index);
// The same for the data list.
std::vector<ByteString> SplitDataList(std::span<const uint8_t> data_list);

// One index entry as the reader finds it; a missing child stays empty.
struct StoreIndexEntry {
  ByteString application;
  ByteString identifier;
  ByteString label;
  ByteString certificate;
  ByteString public_point;  // the OCTET STRING inside the public key BIT STRING
};

// The fields of one index entry (its whole encoding): CKR_OK, or
// CKR_FUNCTION_FAILED with the entry left empty when it does not parse. A
// public key that is not a DER OCTET STRING (any key but a DSTU 4145 one)
// only leaves the point empty.
[[nodiscard]] CK_RV ReadIndexEntry(std::span<const uint8_t> encoding, StoreIndexEntry& entry);

// One data entry of the data list.
struct DataObjectRecord {
  ByteString label;
  ByteString application;
  ByteString value;
  ByteString object_id;
  ByteString encoding;  // the entry as stored

  DataObjectInfo Info(CK_SLOT_ID slot_id) const {
    return {slot_id, label, application, value, object_id};
  }
};

// Reads the fields of one data entry (its first UTF8String is the label, the
// next the application; its first OCTET STRING the value, the next the
// object id).
DataObjectRecord ParseDataObjectEntry(Tag& entry);

// Every data entry of the data list that parses, in order; a malformed entry
// is skipped. CKR_FUNCTION_FAILED when the list itself is not a SEQUENCE.
[[nodiscard]] CK_RV ParseDataObjectList(std::span<const uint8_t> data_list,
                                        std::vector<DataObjectRecord>& records);

// The data list as CKO_DATA objects of slot_id, built by the data-object
// builder; an entry the builder refuses is left out. Each object keeps the
// encoding of its entry.
[[nodiscard]] CK_RV ParseDataObjectList(std::span<const uint8_t> data_list, CK_SLOT_ID slot_id,
                                        TokenObjectList& objects);

// One index entry to write.
struct CertInfoTag {
  ByteString application;  // KeyApplicationAid
  ByteString identifier;   // CKA_ID
  ByteString label;
  ByteString certificate;  // DER X.509
  ByteString public_key_info;
};

// One data entry to write.
struct DataInfoTag {
  ByteString object_id;
  ByteString label;
  ByteString value;
  ByteString application;
};

// Content length of the entry's SEQUENCE.
size_t GetEntryEncodedSize(const CertInfoTag& entry);

// The whole encodings of new entries.
ByteString EncodeIndexEntry(const CertInfoTag& entry);
ByteString EncodeDataEntry(const DataInfoTag& entry);

// The entries of a store file, each as its whole stored encoding.
struct StoreEntries {
  std::vector<ByteString> index;
  std::vector<ByteString> data;
};

// Splits a whole file image. False when any part is not well formed: an
// index length beyond the file, an index that is not SEQUENCE { SEQUENCE {
// entries } } of exactly that length, a data list that is not a SEQUENCE of
// SEQUENCEs, or an entry whose length runs past its list. Bytes after the
// data list are free space, and so are fillers: the SEQUENCE { OCTET STRING
// (empty), OCTET STRING } that the writer leaves where it took an entry out
// (no reader lists it); they are not among the entries.
[[nodiscard]] bool ParseStoreImage(std::span<const uint8_t> image, StoreEntries& entries);

enum class StoreCondition {
  kWhole,       // every part well formed
  kDamaged,     // complete entries up to a damaged or cut-short part
  kUnreadable,  // the length word or a list head cannot be told
};

// The entries of a file image as far as they read: each list's complete
// entries before the first damage (a write cut off part-way leaves such a
// store). Nothing when the image is unreadable.
StoreCondition ParseStorePrefix(std::span<const uint8_t> image, StoreEntries& entries);

// The file image of size bytes holding the entries; empty when they do not
// fit (the index length is returned through index_length).
ByteString BuildObjectStoreImage(const StoreEntries& entries, size_t size,
                                 uint32_t& index_length);

// Changes the store on the card, inside one card transaction: reads the
// whole file, hands its entries to edit, and writes the bytes that differ
// so that the card holds a store that reads after any one of the commands:
// an entry taken out of the middle of its list is first overwritten by a
// filler of its size (that command is the removal; nothing behind it
// moves), a new entry goes into a filler it fits or is appended behind its
// list, written where nothing is read before one command names it (a data
// list behind a new index entry moves past its old place, behind a
// filler). Changed bytes that the card's store does not read go first, then
// the bytes read by both the old and the new store (one command where they
// lie within 255 bytes), then the bytes the new store no longer reads. A change that the
// layout allows no such order for (entries that move over their own old
// place in more than one command: a length field that grows a byte over
// more than 255 bytes, a data list with no free space to move past its old
// place when an index entry is added in front of it) is written as a
// rewrite without fillers, its read bytes in the order, from the end of the
// file or from its start, that leaves fewer entries unreadable between its
// commands. Then sets the 4-byte word at offset 0 of
// EF01 to the bytes left after the index.
// A store damaged behind complete entries is edited from those entries and
// rewritten whole. Nothing is written when the file cannot be read whole or
// its length word or list heads cannot be told (CKR_DEVICE_ERROR), when
// edit fails (its result), or when the entries do not fit
// (CKR_DEVICE_MEMORY). EF01 is left selected after a write.
[[nodiscard]] CK_RV EditObjectStore(SlotRecord& record,
                                    const std::function<CK_RV(StoreEntries&)>& edit);

// Replaces every entry of the store by these (EditObjectStore underneath).
[[nodiscard]] CK_RV WriteObjectStore(SlotRecord& record,
                                     const std::vector<CertInfoTag>& certificates,
                                     const std::vector<DataInfoTag>& data_objects);

}  // namespace lumvarin
