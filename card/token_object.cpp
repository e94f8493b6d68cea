/*
 * Keeps an object's attributes as a map from type to raw bytes and answers lookups, template
 * matches, reads and changes on it. FindAttribute is the lookup beneath the read and match
 * methods, and the object's class, itself read from the map, decides whether a key's value is
 * withheld and which types may be changed. SetAttributeValue runs its checks over the whole
 * template before it writes the first entry. The label and key_application members are stored
 * apart from the map, so a change to one side does not reach the other.
 */
#include "card/token_object.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "card/attribute_sets.h"
#include "crypto/core/wipe.h"

namespace lumvarin {

namespace {

// The attributes applications may change; which of them an object takes
// depends on its class.
constexpr CK_ATTRIBUTE_TYPE kModifiable[] = {CKA_LABEL,    CKA_ID,     CKA_START_DATE,
                                             CKA_END_DATE, CKA_ISSUER, CKA_SERIAL_NUMBER};

// Lengths are compared first, so memcmp only sees equal sizes. Two empty values match whatever the
// pointer is, and a null pointer with a non-zero length is a mismatch rather than a read.
bool SameBytes(const Bytes& held, const void* value, CK_ULONG length) {
  if (held.size() != length) return false;
  if (length == 0) return true;
  return value != nullptr && std::memcmp(held.data(), value, length) == 0;
}

std::span<const uint8_t> EntryBytes(const CK_ATTRIBUTE& entry) {
  if (entry.pValue == nullptr || entry.ulValueLen == 0) return {};
  return {static_cast<const uint8_t*>(entry.pValue), entry.ulValueLen};
}

// A value the card's object store can hold once the object is rewritten.
bool FitsStore(const CK_ATTRIBUTE& entry) {
  // Without this refusal EntryBytes would turn a null pointer with a length into an empty value,
  // and the write would erase the attribute.
  if (entry.pValue == nullptr && entry.ulValueLen != 0) return false;
  switch (entry.type) {
    case CKA_LABEL:
      // The bounds are inclusive: a label of 1024 bytes passes and one of 1025 does not. Types
      // other than label and identifier have no size limit here.
      return entry.ulValueLen <= kMaxStoredLabelLength;
    case CKA_ID:
      return entry.ulValueLen <= kMaxStoredIdLength;
    default:
      return true;
  }
}

}  // namespace

// Native size and byte order, the same layout ReadUlong expects when it copies the value back.
Bytes UlongBytes(CK_ULONG value) {
  Bytes bytes(sizeof(value));
  std::memcpy(bytes.data(), &value, sizeof(value));
  return bytes;
}

// Freeing the map would leave the values in memory, so they are overwritten first. The class
// declares its copy operations and destructor and so has no move operations: moving an object
// copies it, and each copy wipes its own values.
TokenObject::~TokenObject() {
  for (auto& [type, value] : attributes) Wipe(value.data(), value.size());
}

CK_RV TokenObject::AddAttribute(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value) {
  // Tested up front because emplace leaves an existing value in place, and the caller would be
  // told that its own was stored.
  if (attributes.count(type) != 0) return CKR_ARGUMENTS_BAD;
  attributes.emplace(type, Bytes(value.begin(), value.end()));
  return CKR_OK;
}

// The pointer leads into the map, so it must not outlive the object, and a later SetAttributeValue
// changes the bytes behind it.
const Bytes* TokenObject::FindAttribute(CK_ATTRIBUTE_TYPE type) const {
  auto it = attributes.find(type);
  return it == attributes.end() ? nullptr : &it->second;
}

bool TokenObject::HasAttributeValue(CK_ATTRIBUTE_TYPE type, const void* value,
                                    CK_ULONG length) const {
  const Bytes* held = FindAttribute(type);
  return held != nullptr && SameBytes(*held, value, length);
}

bool TokenObject::MatchTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count) const {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!HasAttributeValue(entries[i].type, entries[i].pValue, entries[i].ulValueLen)) return false;
  }
  return true;
}

bool TokenObject::IsTrue(CK_ATTRIBUTE_TYPE type) const {
  const Bytes* held = FindAttribute(type);
  return held != nullptr && !held->empty() && (*held)[0] != 0;
}

std::optional<CK_ULONG> TokenObject::ReadUlong(CK_ATTRIBUTE_TYPE type) const {
  const Bytes* held = FindAttribute(type);
  // A value of another size counts as absent, so an object whose class has the wrong length has no
  // class and IsAttributeAllowed refuses every type.
  if (held == nullptr || held->size() != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG value;
  std::memcpy(&value, held->data(), sizeof(value));
  return value;
}

CK_RV TokenObject::GetAttributeValue(CK_ATTRIBUTE* entries, CK_ULONG count) const {
  // Secret keys too: a derived key made sensitive or unextractable.
  const auto object_class = ObjectClass();
  const bool key_value = object_class == CKO_PRIVATE_KEY || object_class == CKO_SECRET_KEY;
  const Bytes* extractable = FindAttribute(CKA_EXTRACTABLE);
  // A missing CKA_SENSITIVE or CKA_EXTRACTABLE does not hide the value, but a CKA_EXTRACTABLE that
  // is present and empty or zero does.
  const bool value_hidden =
      key_value && (IsTrue(CKA_SENSITIVE) ||
                      (extractable != nullptr && (extractable->empty() || (*extractable)[0] == 0)));
  CK_RV result = CKR_OK;
  // The loop goes on after a failure, so every entry gets either its real length or
  // CK_UNAVAILABLE_INFORMATION.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& entry = entries[i];
    CK_RV outcome = CKR_OK;
    const Bytes* held = FindAttribute(entry.type);
    // Tested before the size query below, so a hidden value does not give away its length either.
    if (entry.type == CKA_VALUE && value_hidden) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      outcome = CKR_ATTRIBUTE_SENSITIVE;
    } else if (held == nullptr) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      outcome = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (entry.pValue == nullptr) {
      entry.ulValueLen = held->size();
    } else if (entry.ulValueLen >= held->size()) {
      if (!held->empty()) std::memcpy(entry.pValue, held->data(), held->size());
      entry.ulValueLen = held->size();
    } else {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      outcome = CKR_BUFFER_TOO_SMALL;
    }
    if (result == CKR_OK) result = outcome;
  }
  return result;
}

CK_RV TokenObject::SetAttributeValue(const CK_ATTRIBUTE* entries, CK_ULONG count) {
  if (count == 0) return CKR_OK;
  if (HasRepeatedType(entries, count)) return CKR_TEMPLATE_INCONSISTENT;
  // An object that says it cannot be modified is not, whatever the type.
  if (const Bytes* modifiable = FindAttribute(CKA_MODIFIABLE);
      modifiable != nullptr && (modifiable->empty() || (*modifiable)[0] == CK_FALSE)) {
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!IsAttributeAllowed(entries[i].type)) return CKR_ATTRIBUTE_READ_ONLY;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!FitsStore(entries[i])) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  try {
    for (CK_ULONG i = 0; i < count; ++i) {
      const auto value = EntryBytes(entries[i]);
      // The index operator creates the attribute when the object did not hold it, so an allowed
      // type can be added as well as replaced.
      attributes[entries[i].type].assign(value.begin(), value.end());
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

bool TokenObject::IsAttributeAllowed(CK_ATTRIBUTE_TYPE type) const {
  const auto object_class = ObjectClass();
  if (!object_class) return false;
  bool in_class = false;
  switch (*object_class) {
    case CKO_CERTIFICATE:
      in_class = StorageAttributeSet.Contains(type) || CertificateAttributeSet.Contains(type) ||
                 X509AttributeSet.Contains(type);
      break;
    case CKO_PUBLIC_KEY:
      in_class = StorageAttributeSet.Contains(type) || KeyAttributeSet.Contains(type) ||
                 PublicKeyAttributeSet.Contains(type);
      break;
    case CKO_PRIVATE_KEY:
      in_class = StorageAttributeSet.Contains(type) || KeyAttributeSet.Contains(type) ||
                 PrivateKeyAttributeSet.Contains(type);
      break;
    // Other classes, such as data objects and secret keys, take no changes at all.
    default:
      break;
  }
  return in_class && std::find(std::begin(kModifiable), std::end(kModifiable), type) !=
                         std::end(kModifiable);
}

// The flag is raised for empty bytes too, which tells a label set to nothing from one never set.
void TokenObject::SetLabel(std::span<const uint8_t> bytes) {
  label.assign(bytes.begin(), bytes.end());
  flags |= kLabelSet;
}

void TokenObject::SetKeyApplication(std::span<const uint8_t> bytes) {
  key_application.assign(bytes.begin(), bytes.end());
  flags |= kKeyApplicationSet;
}

bool HasRepeatedType(const CK_ATTRIBUTE* entries, CK_ULONG count) {
  if (entries == nullptr || count < 2) return false;
  std::vector<CK_ATTRIBUTE_TYPE> types(count);
  for (CK_ULONG i = 0; i < count; ++i) types[i] = entries[i].type;
  // Sorting a copy of the types brings equal ones side by side and leaves the caller's template in
  // order: label, id, label becomes a list with two adjacent labels.
  std::sort(types.begin(), types.end());
  return std::adjacent_find(types.begin(), types.end()) != types.end();
}

bool TemplateAllowsValue(const CK_ATTRIBUTE* entries, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                         std::span<const uint8_t> value) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (entries[i].type != type) continue;
    // Stricter than HasAttributeValue: a null pointer fails here even when the expected value is
    // empty. The first entry of the type decides, and later ones are not looked at.
    if (entries[i].pValue == nullptr || entries[i].ulValueLen != value.size()) return false;
    return value.empty() || std::memcmp(entries[i].pValue, value.data(), value.size()) == 0;
  }
  return true;
}

}  // namespace lumvarin
