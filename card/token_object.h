// One Cryptoki object as the module shows it: a host-side record with its
// owner, handle and attribute map, built from what the card layer read from
// the card or produced on it. The record lives beside the card layer because
// the card layer builds objects; the Cryptoki layer files them and hands them
// to applications. Attribute writes change this host copy only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace lumvarin {

using Bytes = std::vector<uint8_t>;

// The card's object store keeps a certificate's or key's identifier in a
// 32-byte field, and C_CreateObject takes labels of at most 1024 bytes; the
// attribute writes keep to the same bounds so every object still fits the
// store when it is rewritten.
inline constexpr size_t kMaxStoredLabelLength = 1024;
inline constexpr size_t kMaxStoredIdLength = 32;

class TokenObject {
 public:
  // Flag bits.
  static constexpr uint32_t kLabelSet = 1u << 0;
  static constexpr uint32_t kKeyApplicationSet = 1u << 1;

  TokenObject() = default;
  TokenObject(const TokenObject&) = default;
  TokenObject& operator=(const TokenObject&) = default;
  // Attribute values may be key material (a derived key's CKA_VALUE).
  ~TokenObject();

  // Stores a copy of the value; CKR_ARGUMENTS_BAD when the type is present.
  [[nodiscard]] CK_RV AddAttribute(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value);

  // The attribute, or null when the object does not hold the type.
  const Bytes* FindAttribute(CK_ATTRIBUTE_TYPE type) const;
  // The type is held with exactly these bytes. A null value matches only an
  // empty attribute.
  bool HasAttributeValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) const;
  // Every entry holds its own type with exactly its length and bytes; an empty
  // template matches every object.
  bool MatchTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count) const;

  // A boolean attribute that is present and true (first byte non-zero).
  bool IsTrue(CK_ATTRIBUTE_TYPE type) const;
  // A CK_ULONG attribute (class, key type): present with sizeof(CK_ULONG) bytes.
  std::optional<CK_ULONG> ReadUlong(CK_ATTRIBUTE_TYPE type) const;
  std::optional<CK_OBJECT_CLASS> ObjectClass() const { return ReadUlong(CKA_CLASS); }

  // The PKCS#11 two-call read of every entry; the result is the first
  // failing entry's outcome in template order.
  [[nodiscard]] CK_RV GetAttributeValue(CK_ATTRIBUTE* entries, CK_ULONG count) const;
  // Writes the host copy. Nothing changes when the template names a type
  // twice (CKR_TEMPLATE_INCONSISTENT), when the object's CKA_MODIFIABLE is
  // false or a type is not modifiable (CKR_ATTRIBUTE_READ_ONLY), or when a
  // value does not fit the card's store (CKR_ATTRIBUTE_VALUE_INVALID).
  [[nodiscard]] CK_RV SetAttributeValue(const CK_ATTRIBUTE* entries, CK_ULONG count);
  // The object's class allows the type and the type is one applications may
  // change.
  bool IsAttributeAllowed(CK_ATTRIBUTE_TYPE type) const;

  void SetLabel(std::span<const uint8_t> bytes);
  void SetKeyApplication(std::span<const uint8_t> bytes);

  // 0 for a token-wide object listed at a slot refresh, otherwise the session
  // that listed, created or generated it.
  CK_SESSION_HANDLE owner = 0;
  CK_SLOT_ID slot_id = 0;
  CK_OBJECT_HANDLE handle = 0;
  Bytes label;
  // Key objects: length of the public point or key value; certificates and
  // data objects: length of the value.
  uint32_t size = 0;
  // The card-side name of the key application the object belongs to.
  Bytes key_application;
  uint32_t flags = 0;
  // Certificates, data objects and the public keys of index entries: the
  // whole encoding of the object-store entry the object was listed from or
  // written as, which names it on the card.
  Bytes store_entry;
  // Each attribute owns its value; an empty value is a present attribute of
  // length 0.
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

// True when no entry has this type, or the first entry that has it holds
// exactly these bytes (an entry without a value pointer never matches).
bool TemplateAllowsValue(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                         std::span<const uint8_t> value);

// Some attribute type appears more than once in the template. Such a
// template is inconsistent: a check could read one copy and the object take
// the other.
bool HasRepeatedType(const CK_ATTRIBUTE* entries, CK_ULONG count);

// The bytes of a CK_ULONG or CK_BBOOL attribute value as this platform lays
// them out.
Bytes UlongBytes(CK_ULONG value);

}  // namespace lumvarin
