// Digests, signatures and verification of the Brevanta card. Digests run on
// the host. A signature is made by the card over a 32-byte hash that the
// host computes (or the caller gives), sent in the card's byte order
// (reversed); the card's two halves come back reversed into the library's
// little-endian order, so that the host verifier takes them unchanged.
//
// Every operation object belongs to one session. A signature touches the
// card only at its end: the key's application is selected, the cached PIN
// presented and the signature computed in one PC/SC transaction, so that
// neither another session nor another application can change the selection
// in between.
#include <algorithm>
#include <array>
#include <cstring>

#include "card/apdu.h"
#include "card/card_brevanta.h"
#include "card/commands.h"
#include "card/host_verification.h"
#include "card/key_application.h"
#include "card/operation_hash.h"
#include "card/point_conversion.h"
#include "card/token_object.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "pkcs11/vendor.h"

namespace lumvarin {

namespace {

constexpr size_t kSignedHashLength = 32;
// CKA_EC_POINT of a 257-bit and a 431-bit key: 04 ‖ n ‖ compressed point.
constexpr size_t kEcPointLength257 = kCoordinateLength257 + 2;
constexpr size_t kEcPointLength431 = kCoordinateLength431 + 2;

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

CK_RV FeedHash(IHash& hash, std::span<const uint8_t> data) {
  if (data.empty()) return CKR_OK;
  if (data.data() == nullptr) return CKR_ARGUMENTS_BAD;
  return hash.Update(data.data(), data.size()) == kOk ? CKR_OK : CKR_FUNCTION_FAILED;
}

class HostDigest final : public DigestOperation {
 public:
  explicit HostDigest(HashPtr hash) : hash_(std::move(hash)) {}

  CK_ULONG Length() const override { return static_cast<CK_ULONG>(hash_->GetDigestSize()); }
  CK_RV Update(std::span<const uint8_t> data) override { return FeedHash(*hash_, data); }
  CK_RV Final(CK_BYTE* digest, CK_ULONG* length) override {
    if (digest == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG size = Length();
    if (*length < size) return CKR_BUFFER_TOO_SMALL;
    if (hash_->Final() != kOk || hash_->GetDigest(digest, static_cast<unsigned>(size)) != kOk) {
      return CKR_FUNCTION_FAILED;
    }
    *length = size;
    return CKR_OK;
  }

 private:
  HashPtr hash_;
};

// The 32-byte hash a signature or verification is over: computed by the
// host, or given by the caller through the updates.
class SignedHash {
 public:
  ~SignedHash() { Wipe(bytes_.data(), bytes_.size()); }

  CK_RV Start(CK_MECHANISM_TYPE signature_mechanism) {
    if (signature_mechanism == CKM_LUMVARIN_DSTU4145) return CKR_OK;
    const CK_MECHANISM hash_mechanism{signature_mechanism == CKM_LUMVARIN_DSTU4145_GOST34311
                                          ? CKM_LUMVARIN_GOST34311
                                          : CKM_LUMVARIN_DSTU7564_256,
                                      nullptr, 0};
    return CreateOperationHash(&hash_mechanism, hash_);
  }

  CK_RV Update(std::span<const uint8_t> data) {
    if (hash_) return FeedHash(*hash_, data);
    if (data.empty()) return CKR_OK;
    if (data.data() == nullptr) return CKR_ARGUMENTS_BAD;
    // The mechanism takes a hash of exactly 32 bytes.
    if (data.size() > bytes_.size() - length_) return CKR_DATA_LEN_RANGE;
    std::memcpy(bytes_.data() + length_, data.data(), data.size());
    length_ += data.size();
    return CKR_OK;
  }

  // Leaves the 32-byte hash in bytes().
  CK_RV Finish() {
    if (hash_) {
      if (hash_->GetDigestSize() != static_cast<int>(kSignedHashLength)) return CKR_FUNCTION_FAILED;
      if (hash_->Final() != kOk ||
          hash_->GetDigest(bytes_.data(), static_cast<unsigned>(bytes_.size())) != kOk) {
        return CKR_FUNCTION_FAILED;
      }
      length_ = kSignedHashLength;
    }
    return length_ == kSignedHashLength ? CKR_OK : CKR_DATA_LEN_RANGE;
  }

  std::span<const uint8_t, kSignedHashLength> bytes() const { return bytes_; }

 private:
  HashPtr hash_;  // null: the caller gives the hash
  std::array<uint8_t, kSignedHashLength> bytes_{};
  size_t length_ = 0;
};

class CardSignature final : public SignOperation {
 public:
  CardSignature(std::shared_ptr<Slot> slot, const SlotDataTag& tag, size_t half_length)
      : slot_(std::move(slot)), tag_(tag), half_length_(half_length) {}

  CK_RV Start(CK_MECHANISM_TYPE mechanism) { return hash_.Start(mechanism); }

  CK_ULONG SignatureLength() const override { return static_cast<CK_ULONG>(2 * half_length_); }
  CK_RV Update(std::span<const uint8_t> data) override { return hash_.Update(data); }

  CK_RV Final(CK_BYTE* signature, CK_ULONG* length) override {
    if (signature == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = hash_.Finish();
    if (rv != CKR_OK) return rv;
    // The card reads the hash as a big-endian number.
    std::array<uint8_t, kSignedHashLength> card_hash;
    std::reverse_copy(hash_.bytes().begin(), hash_.bytes().end(), card_hash.begin());

    ApduBuffer apdu;
    {
      std::lock_guard<std::mutex> card(slot_->card_lock);
      SlotRecord& record = slot_->record;
      CardTransaction transaction(record);
      if (transaction.status() != CKR_OK) return transaction.status();
      rv = SelectKeyApplication(record, {reinterpret_cast<const uint8_t*>(&tag_), sizeof tag_},
                                SelectionUse::kOperation);
      if (rv == CKR_OK) rv = command::ComputeDigitalSignature(apdu, card_hash);
      if (rv == CKR_OK) rv = TransmitApdu(record, apdu, command::kSwOk);
      if (rv != CKR_OK) return rv;
    }
    if (apdu.length == 0) {
      *length = 0;
      return CKR_DEVICE_ERROR;
    }
    const size_t h = half_length_;
    const size_t half = apdu.length / 2;
    if (half < h) return CKR_DEVICE_ERROR;
    // A ‖ B (the last h bytes of each half), reversed as a whole.
    const uint8_t* a = apdu.data + half - h;
    const uint8_t* b = apdu.data + 2 * half - h;
    std::reverse_copy(b, b + h, signature);
    std::reverse_copy(a, a + h, signature + h);
    *length = static_cast<CK_ULONG>(2 * h);
    return CKR_OK;
  }

 private:
  std::shared_ptr<Slot> slot_;
  SlotDataTag tag_;
  size_t half_length_;
  SignedHash hash_;
};

class HostVerification final : public VerifyOperation {
 public:
  explicit HostVerification(std::vector<uint8_t> ec_point) : ec_point_(std::move(ec_point)) {}

  CK_RV Start(CK_MECHANISM_TYPE mechanism) { return hash_.Start(mechanism); }

  CK_ULONG SignatureLength() const override {
    switch (ec_point_.size()) {
      case kEcPointLength257: return 2 * SignatureHalfLength(kKeyTypeSignature257);
      case kEcPointLength431: return 2 * SignatureHalfLength(kKeyTypeAgreement431);
      default: return 0;
    }
  }
  CK_RV Update(std::span<const uint8_t> data) override { return hash_.Update(data); }

  CK_RV Final(std::span<const uint8_t> signature) override {
    // A zero-padded or cut signature is not this key's signature.
    if (signature.size() != SignatureLength()) return CKR_SIGNATURE_LEN_RANGE;
    if (CK_RV rv = hash_.Finish(); rv != CKR_OK) return rv;
    return VerifyCardSignature(ec_point_, hash_.bytes(), signature);
  }

 private:
  std::vector<uint8_t> ec_point_;  // the key's CKA_EC_POINT, read at the start
  SignedHash hash_;
};

}  // namespace

CK_RV CardBrevanta::DigestInit(const CK_MECHANISM* mechanism,
                               std::unique_ptr<DigestOperation>& operation) {
  operation.reset();
  HashPtr hash;
  if (CK_RV rv = CreateOperationHash(mechanism, hash); rv != CKR_OK) return rv;
  operation = std::make_unique<HostDigest>(std::move(hash));
  return CKR_OK;
}

CK_RV CardBrevanta::SignInit(const CK_MECHANISM* mechanism, std::shared_ptr<Slot> slot,
                             ApplicationReference application,
                             std::unique_ptr<SignOperation>& operation) {
  operation.reset();
  if (CK_RV rv = CheckSignatureMechanism(mechanism); rv != CKR_OK) return rv;
  if (!slot) return CKR_DEVICE_REMOVED;
  SlotDataTag tag;
  if (!ParseSlotDataTag(application, tag)) return CKR_ARGUMENTS_BAD;
  const size_t half = SignatureHalfLength(KeyTypeOf(tag.aid[tag.aid_length - 1]));
  if (half == 0) return CKR_KEY_TYPE_INCONSISTENT;
  auto signature = std::make_unique<CardSignature>(std::move(slot), tag, half);
  if (CK_RV rv = signature->Start(mechanism->mechanism); rv != CKR_OK) return rv;
  operation = std::move(signature);
  return CKR_OK;
}

CK_RV CardBrevanta::VerifyInit(const CK_MECHANISM* mechanism,
                               std::shared_ptr<TokenObject> public_key,
                               std::unique_ptr<VerifyOperation>& operation) {
  operation.reset();
  if (CK_RV rv = CheckSignatureMechanism(mechanism); rv != CKR_OK) return rv;
  if (!public_key) return CKR_KEY_HANDLE_INVALID;
  CK_ATTRIBUTE point{CKA_EC_POINT, nullptr, 0};
  if (CK_RV rv = public_key->GetAttributeValue(&point, 1); rv != CKR_OK) return rv;
  std::vector<uint8_t> ec_point(point.ulValueLen);
  point.pValue = ec_point.data();
  if (CK_RV rv = public_key->GetAttributeValue(&point, 1); rv != CKR_OK) return rv;
  auto verification = std::make_unique<HostVerification>(std::move(ec_point));
  // A point of no known curve cannot carry a valid signature of any length.
  if (verification->SignatureLength() == 0) return CKR_KEY_TYPE_INCONSISTENT;
  if (CK_RV rv = verification->Start(mechanism->mechanism); rv != CKR_OK) return rv;
  operation = std::move(verification);
  return CKR_OK;
}

}  // namespace lumvarin
