/*
 * Turns the info structures into TokenObject instances in one pattern: a builder checks its
 * required views, then passes a lambda to Build, which creates the object, has it filled and
 * returns it. Inside the lambda an AttributeWriter appends the attributes, starting with the
 * shared WriteStorageHead block. A refused attribute leaves the writer as an exception and is
 * caught in Build, so a caller gets either a finished object or null, never a partly filled one.
 * Slot, size and label are also set on the object itself, beside the attribute list.
 */
#include "card/object_builders.h"

#include <initializer_list>
#include <new>

#include "pkcs11/vendor.h"

namespace lumvarin {

namespace {

// Mechanism of the derived key's later use (GOST 28147-89 with the key).
constexpr CK_MECHANISM_TYPE kDerivedKeyMechanism = 0x80420016UL;
// CKA_CERTIFICATE_CATEGORY of certificates on the card: token user.
constexpr CK_ULONG kCategoryTokenUser = 1;

bool Present(ByteView bytes) { return bytes.data() != nullptr && !bytes.empty(); }

// Appends attributes in order; a duplicate type is a fault of the builder.
class AttributeWriter {
 public:
  explicit AttributeWriter(TokenObject& object) : object_(object) {}

  void Bytes(CK_ATTRIBUTE_TYPE type, ByteView value) { Add(type, value); }
  // Records the type with a zero-length value, which differs from leaving the attribute out.
  void Empty(CK_ATTRIBUTE_TYPE type) { Add(type, {}); }
  void Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    // The view needs a byte with an address; it is gone once Bool returns, so the object must not
    // keep the view.
    const uint8_t byte = value ? CK_TRUE : CK_FALSE;
    Add(type, {&byte, 1});
  }
  void Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { Add(type, UlongBytes(value)); }

 private:
  void Add(CK_ATTRIBUTE_TYPE type, ByteView value) {
    // Any refusal, whatever its code, becomes the one exception that unwinds the fill step; the
    // code itself is lost.
    if (object_.AddAttribute(type, value) != CKR_OK) throw std::bad_alloc();
  }
  TokenObject& object_;
};

// DER SEQUENCE around content: tag 30, the definite length (short form up
// to 127, else 0x80 | n followed by n big-endian bytes), the content.
lumvarin::Bytes WrapInSequence(ByteView content) {
  lumvarin::Bytes out{0x30};
  const size_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    int n = 0;
    // Counts the length's significant bytes: 300 is 0x012C, so n is 2 and the header becomes 30 82
    // 01 2C; 200 gives 30 81 C8.
    for (size_t rest = length; rest != 0; rest >>= 8) ++n;
    out.push_back(static_cast<uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The storage-object attributes every card object starts with.
void WriteStorageHead(AttributeWriter& w, CK_OBJECT_CLASS object_class, bool token,
                      bool is_private, ByteView label) {
  w.Ulong(CKA_CLASS, object_class);
  w.Bool(CKA_TOKEN, token);
  w.Bool(CKA_PRIVATE, is_private);
  w.Bool(CKA_MODIFIABLE, false);
  w.Bytes(CKA_LABEL, label);
  w.Bool(CKA_COPYABLE, false);
  w.Bool(CKA_DESTROYABLE, false);
}

// Catching everything here is what lets the builders be noexcept: an exception from an allocation
// or from the writer drops the half-filled object and becomes null.
template <class Fill>
std::shared_ptr<TokenObject> Build(Fill&& fill) noexcept {
  try {
    auto object = std::make_shared<TokenObject>();
    fill(*object);
    return object;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<TokenObject> BuildKeyObject(const CardKeyInfo& info) noexcept {
  // The identifier and key value are not required here; when absent, their attributes are left out
  // below.
  if (!Present(info.label) || info.key_length == 0 || !Present(info.ec_params)) return nullptr;
  return Build([&](TokenObject& object) {
    object.slot_id = info.slot_id;
    object.size = static_cast<uint32_t>(info.key_length);
    object.SetLabel(info.label);
    object.SetKeyApplication(info.application);
    AttributeWriter w(object);
    WriteStorageHead(w, info.is_private ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, info.token,
                     info.is_private, info.label);
    w.Ulong(CKA_KEY_TYPE, CKK_LUMVARIN_DSTU4145);
    // A key whose identifier could not be computed carries none.
    if (Present(info.id)) w.Bytes(CKA_ID, info.id);
    w.Empty(CKA_START_DATE);
    w.Empty(CKA_END_DATE);
    w.Bool(CKA_DERIVE, info.derive);
    w.Bool(CKA_LOCAL, info.local);
    w.Ulong(CKA_KEY_GEN_MECHANISM, CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN);
    w.Bytes(CKA_ALLOWED_MECHANISMS, info.allowed_mechanisms);
    w.Empty(CKA_SUBJECT);
    w.Empty(CKA_PUBLIC_KEY_INFO);
    w.Bytes(CKA_EC_PARAMS, info.ec_params);
    if (info.is_private) {
      w.Bool(CKA_SENSITIVE, info.sensitive);
      w.Bool(CKA_DECRYPT, false);
      w.Bool(CKA_SIGN, info.sign);
      w.Bool(CKA_SIGN_RECOVER, false);
      w.Bool(CKA_UNWRAP, false);
      w.Bool(CKA_EXTRACTABLE, false);
      // Repeats the current flag, as the key has had no earlier state to differ from.
      w.Bool(CKA_ALWAYS_SENSITIVE, info.sensitive);
      w.Bool(CKA_NEVER_EXTRACTABLE, true);
      w.Bool(CKA_WRAP_WITH_TRUSTED, false);
      w.Empty(CKA_UNWRAP_TEMPLATE);
      w.Bool(CKA_ALWAYS_AUTHENTICATE, info.always_authenticate);
      w.Bool(CKA_SECONDARY_AUTH, false);
      if (Present(info.key_value)) w.Bytes(CKA_VALUE, info.key_value);
    } else {
      w.Bool(CKA_ENCRYPT, false);
      w.Bool(CKA_VERIFY, info.verify);
      w.Bool(CKA_VERIFY_RECOVER, false);
      w.Bool(CKA_WRAP, false);
      w.Bool(CKA_TRUSTED, true);
      w.Empty(CKA_WRAP_TEMPLATE);
      // Likewise a public key whose point could not be read carries none.
      if (Present(info.key_value)) w.Bytes(CKA_EC_POINT, info.key_value);
    }
  });
}

std::shared_ptr<TokenObject> BuildCertificateObject(const CertificateInfo& info) noexcept {
  // Label, identifier and public key info may be missing; their attributes are then written empty.
  if (!Present(info.value) || !Present(info.serial_number) || !Present(info.issuer) ||
      !Present(info.subject)) {
    return nullptr;
  }
  return Build([&](TokenObject& object) {
    object.slot_id = info.slot_id;
    object.size = static_cast<uint32_t>(info.value.size());
    object.SetLabel(info.label);
    AttributeWriter w(object);
    WriteStorageHead(w, CKO_CERTIFICATE, true, false, info.label);
    w.Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    w.Bool(CKA_TRUSTED, true);
    w.Ulong(CKA_CERTIFICATE_CATEGORY, kCategoryTokenUser);
    w.Empty(CKA_CHECK_VALUE);
    // The whole eight-byte array converts to a view, so a date that was not filled in is stored as
    // eight zero bytes, not as an empty attribute.
    w.Bytes(CKA_START_DATE, info.start_date);
    w.Bytes(CKA_END_DATE, info.end_date);
    w.Bytes(CKA_PUBLIC_KEY_INFO, info.public_key_info);
    // Subject and issuer must arrive as the content of the name without its SEQUENCE header; a
    // complete name would end up wrapped twice. The serial number below is written as given.
    w.Bytes(CKA_SUBJECT, WrapInSequence(info.subject));
    w.Bytes(CKA_ID, info.id);
    w.Bytes(CKA_ISSUER, WrapInSequence(info.issuer));
    w.Bytes(CKA_SERIAL_NUMBER, info.serial_number);
    w.Bytes(CKA_VALUE, info.value);
    w.Empty(CKA_URL);
    w.Empty(CKA_HASH_OF_SUBJECT_PUBLIC_KEY);
    w.Empty(CKA_HASH_OF_ISSUER_PUBLIC_KEY);
    w.Ulong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
    w.Empty(CKA_NAME_HASH_ALGORITHM);
  });
}

std::shared_ptr<TokenObject> BuildDataObject(const DataObjectInfo& info) noexcept {
  // Only object_id is optional; without one, CKA_OBJECT_ID is still written, but empty.
  if (!Present(info.label) || !Present(info.application) || !Present(info.value)) return nullptr;
  return Build([&](TokenObject& object) {
    object.slot_id = info.slot_id;
    object.size = static_cast<uint32_t>(info.value.size());
    object.SetLabel(info.label);
    AttributeWriter w(object);
    WriteStorageHead(w, CKO_DATA, true, false, info.label);
    w.Bytes(CKA_APPLICATION, info.application);
    w.Bytes(CKA_OBJECT_ID, info.object_id);
    w.Bytes(CKA_VALUE, info.value);
  });
}

std::shared_ptr<TokenObject> BuildDerivedKeyObject(const DerivedKeyInfo& info) noexcept {
  // Only the secret itself is required; a missing label gives an empty CKA_LABEL.
  if (!Present(info.value)) return nullptr;
  return Build([&](TokenObject& object) {
    object.slot_id = info.slot_id;
    object.size = static_cast<uint32_t>(info.value.size());
    object.SetLabel(info.label);
    AttributeWriter w(object);
    // Token false and private true make this a private session object.
    WriteStorageHead(w, CKO_SECRET_KEY, false, true, info.label);
    w.Ulong(CKA_KEY_TYPE, CKK_GOST28147);
    w.Empty(CKA_ID);
    w.Empty(CKA_START_DATE);
    w.Empty(CKA_END_DATE);
    w.Bool(CKA_DERIVE, true);
    w.Bool(CKA_LOCAL, false);
    w.Ulong(CKA_KEY_GEN_MECHANISM, CKM_LUMVARIN_DSTU4145_DERIVE);
    // The attribute is an array of mechanism types, and a single CK_ULONG is the same bytes as an
    // array of one.
    w.Ulong(CKA_ALLOWED_MECHANISMS, kDerivedKeyMechanism);
    w.Bool(CKA_SENSITIVE, info.sensitive);
    // The key may wrap, unwrap and derive, but not encrypt, decrypt, sign or verify directly.
    for (CK_ATTRIBUTE_TYPE type : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY}) {
      w.Bool(type, false);
    }
    for (CK_ATTRIBUTE_TYPE type : {CKA_WRAP, CKA_UNWRAP}) w.Bool(type, true);
    w.Bool(CKA_EXTRACTABLE, info.extractable);
    w.Bool(CKA_ALWAYS_SENSITIVE, info.sensitive);
    // Fixed at creation from the template: with the default extractable of true, this is false.
    w.Bool(CKA_NEVER_EXTRACTABLE, !info.extractable);
    w.Empty(CKA_CHECK_VALUE);
    w.Bool(CKA_WRAP_WITH_TRUSTED, false);
    w.Bool(CKA_TRUSTED, false);
    w.Empty(CKA_WRAP_TEMPLATE);
    w.Empty(CKA_UNWRAP_TEMPLATE);
    w.Bytes(CKA_VALUE, info.value);
  });
}

}  // namespace lumvarin
