// Key pairs made on the card, and key agreement: the card computes the
// shared secret with a 431-bit key-agreement key, and the host derives a
// 256-bit secret from it with GOST 34.311-95 (the single-block ANSI X9.63
// derivation over the secret, a counter and an ECC-CMS-SharedInfo).
#include <algorithm>
#include <array>
#include <cstring>

#include "card/apdu.h"
#include "card/attribute_sets.h"
#include "card/card_brevanta.h"
#include "card/commands.h"
#include "card/key_application.h"
#include "card/key_identifier.h"
#include "card/key_objects.h"
#include "card/object_builders.h"
#include "card/operation_hash.h"
#include "card/point_conversion.h"
#include "crypto/core/wipe.h"
#include "pkcs11/vendor.h"

namespace lumvarin {

namespace {

// Instances 0 to 4, the same ones kKeyApplicationScanOrder lists; a key made in a higher instance
// would be missed by a scan in that order.
constexpr size_t kInstances = 5;

// SEQUENCE { SEQUENCE { OID 1.2.804.2.1.1.1.1.1.1.5, NULL }, [0] { OCTET
// STRING shared data }, [2] { OCTET STRING 00 00 01 00 } }: the KDF's
// ECC-CMS-SharedInfo for a 256-bit key, with or without 64 bytes of shared
// data.
constexpr size_t kSharedDataLength = 64;
// The outer length 0x5D counts all that follows, the shared data and kSharedInfoKeyLength
// included: 17 bytes of algorithm, 4 + 64 of shared data and 8 of key length make 93. Changing any
// part means changing this byte.
constexpr uint8_t kSharedInfoHeadWithData[] = {0x30, 0x5D, 0x30, 0x0F, 0x06, 0x0B, 0x2A, 0x86,
                                               0x24, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                                               0x05, 0x05, 0x00, 0xA0, 0x42, 0x04, 0x40};
// Without the [0] element the outer length is 17 + 8 = 25, hence 0x19.
constexpr uint8_t kSharedInfoHeadWithoutData[] = {0x30, 0x19, 0x30, 0x0F, 0x06, 0x0B, 0x2A,
                                                  0x86, 0x24, 0x02, 0x01, 0x01, 0x01, 0x01,
                                                  0x01, 0x01, 0x05, 0x05, 0x00};
constexpr uint8_t kSharedInfoKeyLength[] = {0xA2, 0x06, 0x04, 0x04, 0x00, 0x00, 0x01, 0x00};
// One block is enough, since the 32-byte hash is as long as the derived key; the counter therefore
// stays at 1.
constexpr uint8_t kCounter[] = {0x00, 0x00, 0x00, 0x01};
constexpr size_t kDerivedKeyLength = 32;
constexpr char kDerivedKeyLabel[] = "KeyAgreementDerived";

// Only known types are compared, so empty parameters match none of them, although EcParams answers
// an empty span for an unknown type.
constexpr uint8_t kTypeOfParams[] = {kKeyTypeSignature257, kKeyTypeAgreement431};

// The key type whose CKA_EC_PARAMS value this is, or 0.
uint8_t KeyTypeOfParams(std::span<const uint8_t> ec_params) {
  for (uint8_t type : kTypeOfParams) {
    if (std::ranges::equal(EcParams(type), ec_params)) return type;
  }
  return 0;
}

// X ‖ Y from the answer of READ PUBLIC KEY or GENERATE KEY PAIR: the last n
// bytes of each half. False when a half is shorter than n.
bool CardPointOf(const ApduBuffer& apdu, size_t n, std::vector<uint8_t>& point) {
  // Leading padding of each half is dropped. A 68-byte answer with n = 33 has halves of 34 bytes:
  // X is taken from bytes 1 to 33 and Y from bytes 35 to 67. An n of 0, from an unknown key type,
  // is refused.
  const size_t half = apdu.length / 2;
  if (n == 0 || half < n) return false;
  point.assign(apdu.data + half - n, apdu.data + half);
  point.insert(point.end(), apdu.data + 2 * half - n, apdu.data + 2 * half);
  return true;
}

CK_RV CheckKeyPairMechanism(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

bool TemplateHas(std::span<const CK_ATTRIBUTE> entries, CK_ATTRIBUTE_TYPE type) {
  return std::ranges::any_of(entries, [&](const CK_ATTRIBUTE& e) { return e.type == type; });
}

// A CK_BBOOL of the template, left as it is when the template has none;
// CKR_ATTRIBUTE_VALUE_INVALID when the entry is not one byte.
CK_RV TemplateFlag(std::span<const CK_ATTRIBUTE> entries, CK_ATTRIBUTE_TYPE type, bool& flag) {
  // The loop does not stop at a match, so of several entries of one type the last one decides, and
  // a malformed one fails the call wherever it stands.
  for (const CK_ATTRIBUTE& e : entries) {
    if (e.type != type) continue;
    if (e.pValue == nullptr || e.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
    flag = *static_cast<const CK_BBOOL*>(e.pValue) != CK_FALSE;
  }
  return CKR_OK;
}

}  // namespace

// Tries the five instances of the key type in turn and generates in the first application that can
// be selected, accepts the PIN and shows no public key. For key type 2 that means type bytes 0x02,
// 0x12, 0x22, 0x32 and 0x42. A failed step before or at generation moves on to the next instance;
// after generation each failure ends the call.
CK_RV CardBrevanta::GenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                    std::span<const uint8_t> ec_params,
                                    std::shared_ptr<TokenObject>& public_key,
                                    std::shared_ptr<TokenObject>& private_key) {
  if (CK_RV rv = CheckKeyPairMechanism(mechanism); rv != CKR_OK) return rv;
  const uint8_t key_type = KeyTypeOfParams(ec_params);
  if (key_type == 0) return CKR_ARGUMENTS_BAD;
  const size_t n = FieldLength(key_type);
  // Each application needs the PIN again after its SELECT; a made-up one
  // would only spend the card's tries.
  if (record.pin_length == 0) return CKR_USER_NOT_LOGGED_IN;

  // Held until the function returns, so that SELECT, VERIFY, the check for a key and the
  // generation run as one sequence on the card.
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return transaction.status();
  ApduBuffer apdu;
  for (uint8_t instance = 0; instance < kInstances; ++instance) {
    const uint8_t type_byte = static_cast<uint8_t>(instance << 4 | key_type);
    const KeyApplicationAid aid = MakeKeyApplicationAid(type_byte);
    const std::string label = KeyLabel(type_byte);
    std::memcpy(record.selected_application, aid.data(), aid.size());

    if (command::SelectKeyApplication(apdu, aid) != CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
      continue;
    }
    if (command::Verify(apdu, std::span<const uint8_t, kCardPinLength>(record.pin, kCardPinLength)) !=
            CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
      continue;
    }
    // An application that already shows a public key holds a key.
    if (command::ReadPublicKey(apdu) != CKR_OK) continue;
    // Success is the reason to skip here, the reverse of the other commands: an application that
    // answers with a key is occupied, and generation must not reach it.
    if (TransmitApdu(record, apdu, command::kSwOk) == CKR_OK) continue;
    if (command::GenerateKeyPair(apdu) != CKR_OK ||
        TransmitApdu(record, apdu, command::kSwOk) != CKR_OK) {
      continue;
    }

    std::vector<uint8_t> card_point, compressed;
    // From here on a failure returns instead of continuing, since the card has already made a pair
    // and the next instance would get a second one.
    if (!CardPointOf(apdu, n, card_point)) return CKR_DEVICE_ERROR;
    // The new key stays on the card even when the host cannot describe it.
    if (CK_RV rv = CardPointToCompressed(card_point, compressed); rv != CKR_OK) return rv;
    std::array<uint8_t, kKeyIdLength> id;
    if (CK_RV rv = ComputeKeyId(compressed, id); rv != CKR_OK) return rv;
    const std::vector<uint8_t> ec_point = EcPointValue(compressed);
    const auto tag = SlotDataTagBytes(aid);

    KeyDescription key;
    key.type_byte = type_byte;
    // The label is passed as a pointer and a length, so the string has to outlive both
    // BuildCardKey calls.
    key.label = {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
    key.application = tag;
    key.ec_point = ec_point;
    key.id = id;
    private_key = BuildCardKey(key, true);
    public_key = BuildCardKey(key, false);
    // The caller gets both objects or neither.
    if (!private_key || !public_key) {
      private_key.reset();
      public_key.reset();
      return CKR_HOST_MEMORY;
    }
    return CKR_OK;
  }
  // Reached when each instance was skipped, whether it held a key already or one of its commands
  // failed.
  return CKR_DEVICE_MEMORY;
}

// Makes a new pair in the application named by an existing key object. SelectKeyApplication checks
// the login, selects and verifies. The two outputs are written only after every step has
// succeeded, but once the generation command has completed, a later error does not undo it on the
// card.
CK_RV CardBrevanta::RegenerateKeyPair(const CK_MECHANISM* mechanism, SlotRecord& record,
                                      ApplicationReference application,
                                      std::vector<uint8_t>& ec_point,
                                      std::vector<uint8_t>& key_id) {
  if (CK_RV rv = CheckKeyPairMechanism(mechanism); rv != CKR_OK) return rv;
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return transaction.status();
  if (CK_RV rv = SelectKeyApplication(record, application, SelectionUse::kKeyRegeneration);
      rv != CKR_OK) {
    return rv;
  }
  ApduBuffer apdu;
  CK_RV rv = command::GenerateKeyPair(apdu);
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
  if (rv != CKR_OK) return rv;

  // Readable here because the kKeyRegeneration selection has just stored the identifier. Its last
  // byte gives the coordinate length: 0x24 is key type 4, so 54 bytes.
  const uint8_t type_byte = record.selected_application[kKeyApplicationAidLength - 1];
  std::vector<uint8_t> card_point, compressed;
  if (!CardPointOf(apdu, FieldLength(KeyTypeOf(type_byte)), card_point)) return CKR_DEVICE_ERROR;
  if (rv = CardPointToCompressed(card_point, compressed); rv != CKR_OK) return rv;
  std::array<uint8_t, kKeyIdLength> id;
  if (rv = ComputeKeyId(compressed, id); rv != CKR_OK) return rv;
  ec_point = EcPointValue(compressed);
  key_id.assign(id.begin(), id.end());
  return CKR_OK;
}

// Checks the mechanism, the template and the peer's point on the host first, so a bad argument
// costs no card command. The card then computes the shared secret, and the host hashes it into the
// value of a new secret-key object.
CK_RV CardBrevanta::DeriveKey(const CK_MECHANISM* mechanism, SlotRecord& record,
                              std::shared_ptr<TokenObject> base_key,
                              std::span<const CK_ATTRIBUTE> key_template,
                              std::shared_ptr<TokenObject>& derived_key) {
  if (mechanism == nullptr || !base_key) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_LUMVARIN_DSTU4145_DERIVE) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter == nullptr ||
      mechanism->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const auto& params = *static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter);
  const bool no_shared_data = params.ulSharedDataLen == 0 && params.pSharedData == nullptr;
  // Shared data is either absent, with null pointer and zero length, or exactly 64 bytes, because
  // the lengths inside the two SharedInfo heads are fixed.
  const bool shared_data = params.ulSharedDataLen == kSharedDataLength && params.pSharedData != nullptr;
  // The public data is 04 ‖ n ‖ compressed point, hence the 2 added: 56 bytes for a 54-byte
  // coordinate.
  if (params.kdf != CKD_LUMVARIN_GOST34311_KDF || !(no_shared_data || shared_data) ||
      params.ulPublicDataLen != base_key->size + 2 || params.pPublicData == nullptr) {
    return CKR_MECHANISM_PARAM_INVALID;
  }

  for (CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_KEY_TYPE, CKA_WRAP, CKA_UNWRAP}) {
    if (!TemplateHas(key_template, type)) return CKR_TEMPLATE_INCOMPLETE;
  }
  // With all four required types present, a template of four entries can hold nothing else, so
  // only a longer one needs its entries checked.
  if (key_template.size() > 4) {
    for (const CK_ATTRIBUTE& entry : key_template) {
      if (entry.type != CKA_CLASS && !StorageAttributeSet.Contains(entry.type) &&
          !KeyAttributeSet.Contains(entry.type) && !SecretKeyAttributeSet.Contains(entry.type)) {
        return CKR_TEMPLATE_INCONSISTENT;
      }
    }
  }

  // These values stand when the template does not mention the attribute.
  bool sensitive = false, extractable = true;
  if (CK_RV rv = TemplateFlag(key_template, CKA_SENSITIVE, sensitive); rv != CKR_OK) return rv;
  if (CK_RV rv = TemplateFlag(key_template, CKA_EXTRACTABLE, extractable); rv != CKR_OK) return rv;

  // The peer's point is untrusted: it reaches the card only as a point of
  // the base key's group.
  const std::span<const uint8_t> public_data(params.pPublicData, params.ulPublicDataLen);
  if (!IsPeerPointOfGroup(public_data, base_key->size)) return CKR_MECHANISM_PARAM_INVALID;
  std::vector<uint8_t> peer_point;
  // Skips the 04 ‖ n header; a 54-byte compressed point becomes the 108 bytes that the card
  // command takes.
  CK_RV rv = CompressedToCardPoint(public_data.subspan(2), peer_point);
  if (rv != CKR_OK) return rv;

  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return transaction.status();
  rv = SelectKeyApplication(record, base_key->key_application, SelectionUse::kOperation);
  if (rv != CKR_OK) return rv;
  ApduBuffer apdu;
  rv = command::KeyAgreement(apdu, peer_point);
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
  if (rv != CKR_OK) return rv;
  // The hash covers the secret at its full coordinate length, so an answer of another length is
  // refused rather than hashed.
  if (apdu.length != base_key->size) return CKR_DEVICE_ERROR;

  // A view into the response buffer: apdu must not be used for another command until the digest is
  // computed.
  const std::span<const uint8_t> secret(apdu.data, apdu.length);
  std::array<uint8_t, 32> digest;
  // The order of the parts is the KDF's input format: secret, counter, SharedInfo. For a 54-byte
  // secret that is 54 + 4 + 23 + 64 + 8 = 153 bytes with shared data and 54 + 4 + 19 + 8 = 85
  // without.
  rv = shared_data
           ? Gost34311Digest({secret, kCounter, kSharedInfoHeadWithData,
                              {params.pSharedData, kSharedDataLength}, kSharedInfoKeyLength},
                             digest)
           : Gost34311Digest({secret, kCounter, kSharedInfoHeadWithoutData, kSharedInfoKeyLength},
                             digest);
  if (rv != CKR_OK) {
    Wipe(digest.data(), digest.size());
    return rv == CKR_BUFFER_TOO_SMALL ? rv : CKR_FUNCTION_FAILED;
  }

  DerivedKeyInfo info;
  info.value = std::span<const uint8_t>(digest).first(kDerivedKeyLength);
  info.label = {reinterpret_cast<const uint8_t*>(kDerivedKeyLabel), sizeof kDerivedKeyLabel - 1};
  info.sensitive = sensitive;
  info.extractable = extractable;
  derived_key = BuildDerivedKeyObject(info);
  // info.value points into digest, so the wipe has to follow the build; it precedes the null check
  // so that the failure path is covered too.
  Wipe(digest.data(), digest.size());
  if (!derived_key) return CKR_HOST_MEMORY;
  // The derived key belongs to the same owner as its base key.
  derived_key->owner = base_key->owner;
  return CKR_OK;
}

}  // namespace lumvarin
