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
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "card/device.h"
#include "card/object_info.h"
#include "card/slot.h"
#include "card/tlv.h"
#include "pkcs11/pkcs11.h"

namespace lumvarin {

using ByteString = std::vector<uint8_t>;

inline constexpr size_t kStoreIdentifierMax = 32;  // CKA_ID bytes an entry keeps

// The index and data list as read from the card; a part the card does not
// hold (or that could not be read) is absent.
struct ObjectStoreContents {
  std::optional<ByteString> index;
  std::optional<ByteString> data_list;
};

// Reads the store inside one card transaction. Nothing usable gives an
// empty result; a data list that cannot be read whole gives nothing at all.
ObjectStoreContents ReadObjectStore(SlotRecord& record);

// One index entry as the reader finds it; a missing child stays empty.
struct StoreIndexEntry {
  ByteString application;
  ByteString identifier;
  ByteString label;
  ByteString certificate;
  ByteString public_point;  // the OCTET STRING inside the public key BIT STRING
};

// The n-th entry (from 1) of index: CKR_OK; CKR_DATA_LEN_RANGE when there is
// no n-th entry; CKR_FUNCTION_FAILED on malformed data (entry left empty).
[[nodiscard]] CK_RV ReadIndexEntry(std::span<const uint8_t> index, size_t n,
                                   StoreIndexEntry& entry);

// One data entry of the data list.
struct DataObjectRecord {
  ByteString label;
  ByteString application;
  ByteString value;
  ByteString object_id;

  DataObjectInfo Info(CK_SLOT_ID slot_id) const {
    return {slot_id, label, application, value, object_id};
  }
};

// Reads the fields of one data entry (its first UTF8String is the label, the
// next the application; its first OCTET STRING the value, the next the
// object id).
DataObjectRecord ParseDataObjectEntry(Tag& entry);

// Every SEQUENCE of the data list as a record, in order. CKR_FUNCTION_FAILED
// on malformed data, with records left empty.
[[nodiscard]] CK_RV ParseDataObjectList(std::span<const uint8_t> data_list,
                                        std::vector<DataObjectRecord>& records);

// The data list as CKO_DATA objects of slot_id, built by the data-object
// builder; an entry the builder refuses is left out. CKR_FUNCTION_FAILED on
// malformed data, with objects left empty.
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

// An entry for every pair of a certificate and a public key with the same
// CKA_ID; empty when an attribute of an object cannot be read.
std::vector<CertInfoTag> BuildCertInfoTags(const TokenObjectList& certificates,
                                           const TokenObjectList& public_keys);
// An entry for every data object with a label, an application and a value.
std::vector<DataInfoTag> BuildDataInfoTags(const TokenObjectList& data_objects);

// The whole file image for a store of size bytes; empty when the entries do
// not fit (the index length is returned through index_length).
ByteString BuildObjectStoreImage(const std::vector<CertInfoTag>& certificates,
                                 const std::vector<DataInfoTag>& data_objects, size_t size,
                                 uint32_t& index_length);

// Rewrites the store from the entries, inside one card transaction: only the
// 255-byte chunks that differ are written, then the 4-byte word at offset 0
// of EF01 is set to the bytes left after the index. CKR_DEVICE_MEMORY when
// the entries do not fit; EF01 is left selected.
[[nodiscard]] CK_RV WriteObjectStore(SlotRecord& record,
                                     const std::vector<CertInfoTag>& certificates,
                                     const std::vector<DataInfoTag>& data_objects);

}  // namespace lumvarin
