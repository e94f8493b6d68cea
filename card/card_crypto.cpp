// Digests, signatures and verification of the Brevanta card. Digests run on
// the host. A signature is made by the card over a 32-byte hash that the
// host computes (or the caller gives), sent in the card's byte order
// (reversed); the card's two halves come back reversed into the library's
// little-endian order, so that the host verifier takes them unchanged.
#include <algorithm>
#include <cstring>

#include "card/apdu.h"
#include "card/card_brevanta.h"
#include "card/commands.h"
#include "card/dstu_points.h"
#include "card/key_application.h"
#include "card/token_object.h"
#include "crypto/core/status.h"
#include "pkcs11/vendor.h"

namespace lumvarin {

namespace {

constexpr size_t kSignedHashLength = 32;

bool IsSignatureMechanism(CK_MECHANISM_TYPE type) {
  return type == CKM_LUMVARIN_DSTU4145 || type == CKM_LUMVARIN_DSTU4145_GOST34311 ||
         type == CKM_LUMVARIN_DSTU4145_DSTU7564;
}

// The mechanism checks shared by SignInit and VerifyInit.
CK_RV CheckSignatureMechanism(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!IsSignatureMechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

// The digest the host computes for a signature mechanism.
CK_MECHANISM HashMechanismOf(CK_MECHANISM_TYPE signature_mechanism) {
  return {signature_mechanism == CKM_LUMVARIN_DSTU4145_GOST34311 ? CKM_LUMVARIN_GOST34311
                                                                 : CKM_LUMVARIN_DSTU7564_256,
          nullptr, 0};
}

CK_RV FeedHash(IHash* hash, std::span<const uint8_t> data) {
  if (hash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  if (data.empty()) return CKR_OK;
  if (data.data() == nullptr) return CKR_ARGUMENTS_BAD;
  return hash->Update(data.data(), data.size()) == kOk ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace

// --- Digests -------------------------------------------------------------

CK_RV CardBrevanta::DigestInit(const CK_MECHANISM* mechanism) {
  return CreateOperationHash(OperationKind::kDigest, mechanism);
}

CK_ULONG CardBrevanta::GetDigestLength() {
  const IHash* hash = OperationHash(OperationKind::kDigest);
  return hash == nullptr ? 0 : static_cast<CK_ULONG>(hash->GetDigestSize());
}

CK_RV CardBrevanta::DigestUpdate(std::span<const uint8_t> data) {
  return FeedHash(OperationHash(OperationKind::kDigest), data);
}

CK_RV CardBrevanta::DigestFinal(CK_ULONG* length, CK_BYTE* digest) {
  IHash* hash = OperationHash(OperationKind::kDigest);
  if (hash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG size = static_cast<CK_ULONG>(hash->GetDigestSize());
  if (digest == nullptr) {
    *length = size;
    return CKR_OK;
  }
  if (*length < size) return CKR_BUFFER_TOO_SMALL;
  if (hash->Final() != kOk || hash->GetDigest(digest, static_cast<unsigned>(size)) != kOk) {
    return CKR_FUNCTION_FAILED;
  }
  *length = size;
  return CKR_OK;
}

// --- The hash of a signature or verification -------------------------------

void CardBrevanta::HashInput::Reset(bool hashing) {
  host_hashing = hashing;
  std::fill(std::begin(bytes), std::end(bytes), uint8_t{0});
  length = 0;
}

CK_RV CardBrevanta::Update(HashInput& input, OperationKind kind, std::span<const uint8_t> data) {
  if (input.host_hashing) return FeedHash(OperationHash(kind), data);
  if (data.size() > HashInput::kCapacity - input.length) return CKR_ARGUMENTS_BAD;
  if (data.empty()) return CKR_OK;
  if (data.data() == nullptr) return CKR_ARGUMENTS_BAD;
  std::memcpy(input.bytes + input.length, data.data(), data.size());
  input.length += data.size();
  return CKR_OK;
}

CK_RV CardBrevanta::Finish(HashInput& input, OperationKind kind) {
  if (input.host_hashing) {
    IHash* hash = OperationHash(kind);
    if (hash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    const int size = hash->GetDigestSize();
    if (size < 0 || static_cast<size_t>(size) > HashInput::kCapacity) return CKR_BUFFER_TOO_SMALL;
    if (hash->Final() != kOk || hash->GetDigest(input.bytes, static_cast<unsigned>(size)) != kOk) {
      return CKR_FUNCTION_FAILED;
    }
    input.length = static_cast<size_t>(size);
  }
  return input.length == kSignedHashLength ? CKR_OK : CKR_DATA_LEN_RANGE;
}

// --- Signatures ----------------------------------------------------------

CK_RV CardBrevanta::SignInit(const CK_MECHANISM* mechanism, SlotRecord& record,
                             ApplicationReference application) {
  CK_RV rv = CheckSignatureMechanism(mechanism);
  if (rv != CKR_OK) return rv;
  const bool host_hashing = mechanism->mechanism != CKM_LUMVARIN_DSTU4145;
  if (host_hashing) {
    const CK_MECHANISM hash_mechanism = HashMechanismOf(mechanism->mechanism);
    rv = CreateOperationHash(OperationKind::kSign, &hash_mechanism);
    if (rv != CKR_OK) return rv;
  }
  SlotDataTag tag;
  if (!ParseSlotDataTag(application, tag)) return CKR_ARGUMENTS_BAD;
  {
    CardTransaction transaction(record);
    if (transaction.status() != CKR_OK) return transaction.status();
    rv = SelectKeyApplication(record, application, SelectionUse::kOperation);
    if (rv != CKR_OK) return rv;
  }
  sign_key_type_byte_ = tag.aid[tag.aid_length - 1];
  sign_input_.Reset(host_hashing);
  sign_record_ = &record;
  return CKR_OK;
}

CK_RV CardBrevanta::SignUpdate(std::span<const uint8_t> data) {
  return Update(sign_input_, OperationKind::kSign, data);
}

CK_RV CardBrevanta::SignFinal(CK_BYTE* signature, CK_ULONG* length) {
  if (sign_record_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  if (signature == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = Finish(sign_input_, OperationKind::kSign);
  if (rv != CKR_OK) return rv;

  // The card reads the hash as a big-endian number.
  std::array<uint8_t, kSignedHashLength> card_hash;
  std::reverse_copy(sign_input_.bytes, sign_input_.bytes + kSignedHashLength, card_hash.begin());

  SlotRecord& record = *sign_record_;
  CardTransaction transaction(record);
  if (transaction.status() != CKR_OK) return transaction.status();
  ApduBuffer apdu;
  rv = command::ComputeDigitalSignature(apdu, card_hash);
  if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
  if (rv != CKR_OK) return rv;
  if (apdu.length == 0) {
    *length = 0;
    return CKR_DEVICE_ERROR;
  }

  const size_t h = SignatureHalfLength(KeyTypeOf(sign_key_type_byte_));
  const size_t half = apdu.length / 2;
  if (h == 0 || half < h) return CKR_DEVICE_ERROR;
  // A ‖ B (the last h bytes of each half), reversed as a whole.
  const uint8_t* a = apdu.data + half - h;
  const uint8_t* b = apdu.data + 2 * half - h;
  std::reverse_copy(b, b + h, signature);
  std::reverse_copy(a, a + h, signature + h);
  *length = static_cast<CK_ULONG>(2 * h);
  return CKR_OK;
}

// --- Verification ----------------------------------------------------------

CK_RV CardBrevanta::VerifyInit(const CK_MECHANISM* mechanism,
                               std::shared_ptr<TokenObject> public_key) {
  CK_RV rv = CheckSignatureMechanism(mechanism);
  if (rv != CKR_OK) return rv;
  const bool host_hashing = mechanism->mechanism != CKM_LUMVARIN_DSTU4145;
  if (host_hashing) {
    const CK_MECHANISM hash_mechanism = HashMechanismOf(mechanism->mechanism);
    rv = CreateOperationHash(OperationKind::kVerify, &hash_mechanism);
    if (rv != CKR_OK) return rv;
  }
  verify_input_.Reset(host_hashing);
  verify_key_ = std::move(public_key);
  return CKR_OK;
}

CK_RV CardBrevanta::VerifyUpdate(std::span<const uint8_t> data) {
  return Update(verify_input_, OperationKind::kVerify, data);
}

CK_RV CardBrevanta::VerifyFinal(std::span<const uint8_t> signature) {
  if (!verify_key_) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = Finish(verify_input_, OperationKind::kVerify);
  if (rv != CKR_OK) return rv;

  CK_ATTRIBUTE point{CKA_EC_POINT, nullptr, 0};
  rv = verify_key_->GetAttributeValue(&point, 1);
  if (rv != CKR_OK) return rv;
  std::vector<uint8_t> ec_point(point.ulValueLen);
  point.pValue = ec_point.data();
  rv = verify_key_->GetAttributeValue(&point, 1);
  if (rv != CKR_OK) return rv;

  return VerifyCardSignature(
      ec_point, std::span<const uint8_t, kSignedHashLength>(verify_input_.bytes, kSignedHashLength),
      signature);
}

}  // namespace lumvarin
