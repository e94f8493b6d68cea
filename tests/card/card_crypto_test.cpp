/*
 * Drives CardBrevanta's signing, digest and verification operations against a simulated card,
 * without a real reader. In the signing tests SignInit makes an operation from a mechanism and a
 * key tag, Update gathers the input, and Final sends the select, PIN and signature commands
 * through the shim, whose log the tests then compare byte for byte. Fixture members share one slot
 * record: it holds the card handle and the cached PIN, so both must be in place before Final.
 * Digest and verify tests need no card, since these operations work on the host alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "card/card_brevanta.h"
#include "card/key_application.h"
#include "card/operation_hash.h"
#include "card/pcsc.h"
#include "card/token_object.h"
#include "crypto/hash/hash_factory.h"
#include "pkcs11/vendor.h"
#include "tests/support/connected_reader.h"
#include "tests/support/dstu_keys.h"
#include "tests/support/pcsc_shim.h"
#include "tests/support/vectors.h"

namespace lumvarin {
namespace {

using test::Apdu;
using test::FromHex;
using test::ToHex;

// A card that selects key applications, takes any PIN and signs with a
// fixed answer; every command is kept by the shim.
struct SigningCard {
  test::BrevantaCardModel base;
  Apdu signature;  // PSO COMPUTE DIGITAL SIGNATURE answer, without SW

  // Answers the two commands that need a fixed reply and leaves the others, such as application
  // selection, to base. The size checks come first because the header bytes are read by index.
  Apdu operator()(const Apdu& c) {
    if (c.size() >= 4 && c[1] == 0x20) return {0x90, 0x00};
    // P1 must be tested along with INS: 0x2A is shared by the security operations, and key
    // agreement uses it with P1 0x80. Only P1 0x9E gets the signature.
    if (c.size() >= 4 && c[1] == 0x2A && c[2] == 0x9E) {
      Apdu r = signature;
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    return base(c);
  }
};

// Builds the tag by which SignInit finds the key, from the same identifier that is later sent in
// the select command. The type byte is the identifier's last byte.
Bytes Tag(uint8_t type_byte) {
  const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(type_byte));
  return Bytes(tag.begin(), tag.end());
}

CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type) { return {type, nullptr, 0}; }

// Computes the expected digest straight from the hash factory, so the signing tests can compare
// what the card was sent with a value that did not pass through the sign operation.
std::vector<uint8_t> Digest(HashAlgorithmId id, const std::vector<uint8_t>& data) {
  IHash* raw = nullptr;
  EXPECT_EQ(CreateHash(id, &raw), 0);
  // From here HashPtr owns the object that CreateHash handed out as a raw pointer.
  HashPtr hash(raw);
  EXPECT_EQ(hash->Init(nullptr, 0), 0);
  EXPECT_EQ(hash->Update(data.data(), data.size()), 0);
  EXPECT_EQ(hash->Final(), 0);
  std::vector<uint8_t> out(static_cast<size_t>(hash->GetDigestSize()));
  EXPECT_EQ(hash->GetDigest(out.data(), static_cast<unsigned>(out.size())), 0);
  return out;
}

class CardSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are the applications the card lets itself be selected with. Type 0x14 is absent, yet a
    // test can still initialise a signature for it, because SignInit sends no command.
    model_.base.applications = {0x02, 0x12, 0x04};
    SlotRecord& record = slot_->record;
    card_ = test::ConnectReader(shim_, device_, record);
    ASSERT_NE(card_, nullptr);
    // The lambda goes through this to reach model_, so a test can set model_.signature after
    // SetUp, or even after Init, and the card answers with the new value. A copy of model_ made
    // here would keep the empty signature.
    card_->responder = [this](const Apdu& c) { return model_(c); };
    test::CacheTestPin(record);
  }

  // A signature with the key of application type_byte.
  std::unique_ptr<SignOperation> Init(CK_MECHANISM_TYPE type, uint8_t type_byte = 0x02,
                                      CK_RV expected = CKR_OK) {
    // The mechanism and the tag are locals that end with this function, while the returned
    // operation is used afterwards. Tests calling Init therefore also depend on the operation
    // keeping nothing that points into them.
    const CK_MECHANISM m = Mechanism(type);
    const Bytes tag = Tag(type_byte);
    std::unique_ptr<SignOperation> operation;
    EXPECT_EQ(device_.SignInit(&m, slot_, tag, operation), expected);
    // Ties the out parameter to the result: an operation exists exactly when CKR_OK was expected,
    // so a refused SignInit must leave the pointer null.
    EXPECT_EQ(operation != nullptr, expected == CKR_OK);
    return operation;
  }

  test::PcscShim shim_;
  test::ShimCard* card_ = nullptr;
  SigningCard model_;
  CardBrevanta device_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// Follows the byte order in both directions. The hash starts with A0 and ends with BF, so the
// command data must start with BF. The answer 0..65 splits into 0..32 and 33..65; dropping 0 and
// 33 leaves two 32-byte halves, and the output starts with 65 and ends with 1.
TEST_F(CardSigning, CallersHashIsSentReversedAndTheHalvesComeBackReversed) {
  // 2 · 33 bytes: each half loses its first byte.
  for (int i = 0; i < 66; ++i) model_.signature.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> hash(32);
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);

  auto operation = Init(CKM_LUMVARIN_DSTU4145);
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->SignatureLength(), 64u);
  // The hash arrives in two parts of 16 bytes, so the operation has to join them before it
  // reverses the whole; reversing each part would give another command.
  ASSERT_EQ(operation->Update({hash.data(), 16}), CKR_OK);
  ASSERT_EQ(operation->Update({hash.data() + 16, 16}), CKR_OK);
  uint8_t signature[64];
  // length goes in as the room in the buffer and comes out as the number of bytes written.
  CK_ULONG length = sizeof signature;
  ASSERT_EQ(operation->Final(signature, &length), CKR_OK);

  Apdu expected_command = FromHex("002a9e9a20");
  expected_command.insert(expected_command.end(), hash.rbegin(), hash.rend());
  EXPECT_EQ(ToHex(card_->commands.back()), ToHex(expected_command));

  // out = B reversed ‖ A reversed, with A = bytes 1..32 and B = bytes 34..65.
  ASSERT_EQ(length, 64u);
  std::vector<uint8_t> expected;
  for (int i = 65; i >= 34; --i) expected.push_back(static_cast<uint8_t>(i));
  for (int i = 32; i >= 1; --i) expected.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(ToHex(signature, 64), ToHex(expected));
}

// Too much data is refused by Update at once, whether it comes as 32 + 1 or as 33 in one call. Too
// little can only be noticed in Final, as more might still have followed the 31 bytes. No case
// gets as far as a card command.
TEST_F(CardSigning, CallersHashMustBeThirtyTwoBytes) {
  std::vector<uint8_t> bytes(64, 0x11);
  auto operation = Init(CKM_LUMVARIN_DSTU4145);
  ASSERT_EQ(operation->Update({bytes.data(), 32}), CKR_OK);
  EXPECT_EQ(operation->Update({bytes.data(), 1}), CKR_DATA_LEN_RANGE);
  operation = Init(CKM_LUMVARIN_DSTU4145);
  EXPECT_EQ(operation->Update({bytes.data(), 33}), CKR_DATA_LEN_RANGE);

  operation = Init(CKM_LUMVARIN_DSTU4145);
  ASSERT_EQ(operation->Update({bytes.data(), 31}), CKR_OK);
  uint8_t signature[64];
  CK_ULONG length = sizeof signature;
  EXPECT_EQ(operation->Final(signature, &length), CKR_DATA_LEN_RANGE);
  EXPECT_TRUE(card_->commands.empty());
}

TEST_F(CardSigning, HostHashesWithTheMechanismsDigest) {
  model_.signature = Apdu(64, 0x5A);
  const std::vector<uint8_t> message = FromHex("6d657373616765");
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    HashAlgorithmId hash;
  };
  for (const Case& c : {Case{CKM_LUMVARIN_DSTU4145_GOST34311, kHashIdGost34311},
                        Case{CKM_LUMVARIN_DSTU4145_DSTU7564, kHashIdDstu7564_256}}) {
    auto operation = Init(c.mechanism);
    ASSERT_EQ(operation->Update(message), CKR_OK);
    uint8_t signature[64];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(operation->Final(signature, &length), CKR_OK);
    std::vector<uint8_t> digest = Digest(c.hash, message);
    std::reverse(digest.begin(), digest.end());
    const Apdu& sent = card_->commands.back();
    // 37 bytes are the 5-byte header plus a 32-byte digest, so the comparison below starts at
    // offset 5. The size is asserted first to keep that range valid.
    ASSERT_EQ(sent.size(), 37u);
    EXPECT_EQ(ToHex(std::vector<uint8_t>(sent.begin() + 5, sent.end())), ToHex(digest))
        << std::hex << c.mechanism;
  }
}

// Nothing reaches the card before the signature is made; then the key's
// application is selected and the PIN presented right before the signature,
// in one transaction, whatever the record says is selected.
TEST_F(CardSigning, EverySignatureSelectsItsKeyInOneTransaction) {
  model_.signature = Apdu(64, 0x11);
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x02);
  // The record already claims that application 0x02 is selected. An implementation trusting this
  // would skip the select command for the first key, and the count of three commands would fail.
  slot_->record.selected_application_length = 10;
  std::memcpy(slot_->record.selected_application, aid.data(), 10);
  auto first = Init(CKM_LUMVARIN_DSTU4145, 0x02);
  auto second = Init(CKM_LUMVARIN_DSTU4145, 0x12);
  EXPECT_TRUE(card_->commands.empty());

  const std::vector<uint8_t> hash(32, 0x44);
  uint8_t signature[64];
  // The operations finish in the opposite order to their creation, which shows that each keeps its
  // own key and does not use the one initialised last.
  for (auto* operation : {second.get(), first.get()}) {
    // Both logs are cleared together, since entry i of in_transaction belongs to entry i of
    // commands.
    card_->commands.clear();
    card_->in_transaction.clear();
    ASSERT_EQ(operation->Update(hash), CKR_OK);
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(operation->Final(signature, &length), CKR_OK);
    ASSERT_EQ(card_->commands.size(), 3u);
    EXPECT_EQ(card_->commands[0][1], 0xA4);
    // Index 14 is the type byte: 5 header bytes, then a 10-byte identifier at indexes 5 to 14.
    EXPECT_EQ(card_->commands[0][14], operation == first.get() ? 0x02 : 0x12);
    EXPECT_EQ(ToHex(card_->commands[1]), "0020000108" + ToHex(std::vector<uint8_t>(
                                                              slot_->record.pin, slot_->record.pin + 8)));
    EXPECT_EQ(card_->commands[2][1], 0x2A);
    EXPECT_EQ(card_->in_transaction, (std::vector<bool>{true, true, true}));
  }
  EXPECT_EQ(shim_.transactions_begun, shim_.transactions_ended);
  // The record keeps naming the application it named before.
  EXPECT_EQ(std::memcmp(slot_->record.selected_application, aid.data(), 10), 0);
}

TEST_F(CardSigning, SignatureLengthFollowsTheKeyType) {
  EXPECT_EQ(Init(CKM_LUMVARIN_DSTU4145, 0x02)->SignatureLength(), 64u);
  EXPECT_EQ(Init(CKM_LUMVARIN_DSTU4145, 0x14)->SignatureLength(), 108u);
  // 54-byte halves for the 431-bit key, written whole into 108 bytes.
  model_.signature = Apdu(108, 0x21);
  auto operation = Init(CKM_LUMVARIN_DSTU4145, 0x04);
  ASSERT_EQ(operation->Update(std::vector<uint8_t>(32, 1)), CKR_OK);
  // One byte more than the signature needs. The last one holds a marker that must survive, so a
  // write past the 108 bytes given in length is noticed.
  uint8_t signature[109];
  signature[108] = 0xEE;
  CK_ULONG length = 108;
  ASSERT_EQ(operation->Final(signature, &length), CKR_OK);
  EXPECT_EQ(length, 108u);
  EXPECT_EQ(signature[108], 0xEE);
  // A type byte of no known key.
  Init(CKM_LUMVARIN_DSTU4145, 0x07, CKR_KEY_TYPE_INCONSISTENT);
}

// A slot whose card went away (an enumeration dropped its connection)
// gets no command, and the signature says the device is gone.
TEST_F(CardSigning, SignatureOnAReleasedSlotReachesNoCard) {
  auto operation = Init(CKM_LUMVARIN_DSTU4145);
  ASSERT_EQ(operation->Update(std::vector<uint8_t>(32, 1)), CKR_OK);
  // The shim's handle is closed first and the record's copy is then zeroed, which is the state an
  // enumeration leaves behind. Update has already succeeded, so the loss shows only in Final.
  ASSERT_EQ(shim_.Disconnect(slot_->record.card_handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  slot_->record.card_handle = 0;
  uint8_t signature[64];
  CK_ULONG length = sizeof signature;
  EXPECT_EQ(operation->Final(signature, &length), CKR_DEVICE_REMOVED);
  EXPECT_TRUE(card_->commands.empty());
}

TEST_F(CardSigning, MechanismAndAnswerChecks) {
  const Bytes tag = Tag(0x02);
  std::unique_ptr<SignOperation> operation;
  CK_MECHANISM sha = Mechanism(CKM_SHA256);
  EXPECT_EQ(device_.SignInit(&sha, slot_, tag, operation), CKR_MECHANISM_INVALID);
  CK_BYTE parameter = 0;
  CK_MECHANISM with_parameter{CKM_LUMVARIN_DSTU4145, &parameter, 1};
  EXPECT_EQ(device_.SignInit(&with_parameter, slot_, tag, operation),
            CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(operation, nullptr);
  EXPECT_TRUE(card_->commands.empty());

  const std::vector<uint8_t> hash(32, 0x33);
  uint8_t signature[64];
  // An empty answer and one of 62 bytes both carry a success status. 62 bytes make halves of 31,
  // too short for the 32 bytes each half must supply, so the status word alone is not enough for
  // CKR_OK.
  for (const Apdu& answer : {Apdu{}, Apdu(62, 1)}) {
    model_.signature = answer;
    operation = Init(CKM_LUMVARIN_DSTU4145);
    ASSERT_EQ(operation->Update(hash), CKR_OK);
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(operation->Final(signature, &length), CKR_DEVICE_ERROR) << answer.size();
  }
}

// Runs Final into a buffer sized by Length() and trims it to the length reported back. It ends the
// digest, so a caller gets one result from each operation.
std::vector<uint8_t> Finish(DigestOperation& digest) {
  std::vector<uint8_t> out(digest.Length());
  CK_ULONG length = out.size();
  EXPECT_EQ(digest.Final(out.data(), &length), CKR_OK);
  out.resize(length);
  return out;
}

// Each digest has its own hash: two running at once do not disturb each
// other.
TEST(CardDigest, DigestsRunSideBySide) {
  CardBrevanta device;
  const CK_MECHANISM unknown = Mechanism(CKM_SHA_1);
  std::unique_ptr<DigestOperation> a, b;
  EXPECT_EQ(device.DigestInit(&unknown, a), CKR_MECHANISM_INVALID);
  EXPECT_EQ(a, nullptr);
  CK_BYTE parameter = 0;
  CK_MECHANISM with_parameter{CKM_SHA256, &parameter, 1};
  EXPECT_EQ(device.DigestInit(&with_parameter, a), CKR_MECHANISM_PARAM_INVALID);

  const CK_MECHANISM sha256 = Mechanism(CKM_SHA256);
  const CK_MECHANISM gost = Mechanism(CKM_LUMVARIN_GOST34311);
  ASSERT_EQ(device.DigestInit(&sha256, a), CKR_OK);
  ASSERT_EQ(device.DigestInit(&gost, b), CKR_OK);
  const std::vector<uint8_t> abc = FromHex("616263");
  // The updates of a and b alternate, so state shared between the two hashes would spoil at least
  // one of the results below.
  ASSERT_EQ(a->Update({abc.data(), 1}), CKR_OK);
  ASSERT_EQ(b->Update(abc), CKR_OK);
  ASSERT_EQ(a->Update({abc.data() + 1, 2}), CKR_OK);
  EXPECT_EQ(a->Length(), 32u);
  uint8_t small[16];
  CK_ULONG length = sizeof small;
  // A buffer of 16 bytes cannot take 32. The refusal must not end the operation or alter its
  // state, as the next line finishes the same digest and expects the full SHA-256 value.
  EXPECT_EQ(a->Final(small, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ToHex(Finish(*a)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::unique_ptr<DigestOperation> alone;
  ASSERT_EQ(device.DigestInit(&gost, alone), CKR_OK);
  ASSERT_EQ(alone->Update(abc), CKR_OK);
  // The digest that ran beside another must equal one computed alone over the same bytes.
  EXPECT_EQ(ToHex(Finish(*b)), ToHex(Finish(*alone)));
}

// The key object carries nothing but the point, so the curve and with it the signature length must
// come from CKA_EC_POINT.
std::shared_ptr<TokenObject> KeyWithPoint(const std::vector<uint8_t>& point) {
  auto key = std::make_shared<TokenObject>();
  EXPECT_EQ(key->AddAttribute(CKA_EC_POINT, point), CKR_OK);
  return key;
}

TEST(CardVerify, KnownSignaturesOfExactlyTheKeysLength) {
  CardBrevanta device;
  const CK_MECHANISM m = Mechanism(CKM_LUMVARIN_DSTU4145);
  for (int bits : {257, 431}) {
    const auto known = test::KnownSignatures(bits);
    ASSERT_FALSE(known.empty()) << bits;
    for (const auto& k : known) {
      std::unique_ptr<VerifyOperation> operation;
      ASSERT_EQ(device.VerifyInit(&m, KeyWithPoint(k.ec_point), operation), CKR_OK);
      EXPECT_EQ(operation->SignatureLength(), bits == 257 ? 64u : 108u);
      ASSERT_EQ(operation->Update(k.hash), CKR_OK);
      EXPECT_EQ(operation->Final(k.signature), CKR_OK) << bits;

      std::vector<uint8_t> flipped = k.signature;
      // A single changed bit keeps the length right, so the refusal has to come from the signature
      // check itself and not from the length check.
      flipped[5] ^= 1;
      ASSERT_EQ(device.VerifyInit(&m, KeyWithPoint(k.ec_point), operation), CKR_OK);
      ASSERT_EQ(operation->Update(k.hash), CKR_OK);
      EXPECT_EQ(operation->Final(flipped), CKR_SIGNATURE_INVALID);

      // Zero-padded or cut forms of the same signature are refused.
      std::vector<uint8_t> longer = k.signature;
      longer.push_back(0);
      for (const auto& other : {k.padded, longer,
                                std::vector<uint8_t>(k.signature.begin(), k.signature.end() - 1)}) {
        // For some vectors the padded form may be as long as the signature itself; it then has no
        // wrong length to be refused for and is skipped.
        if (other.size() == k.signature.size()) continue;
        ASSERT_EQ(device.VerifyInit(&m, KeyWithPoint(k.ec_point), operation), CKR_OK);
        ASSERT_EQ(operation->Update(k.hash), CKR_OK);
        EXPECT_EQ(operation->Final(other), CKR_SIGNATURE_LEN_RANGE) << other.size();
      }
    }
  }
}

TEST(CardVerify, NeedsAPointOfAKnownCurve) {
  CardBrevanta device;
  const CK_MECHANISM m = Mechanism(CKM_LUMVARIN_DSTU4145);
  const std::vector<uint8_t> hash(32, 7), signature(64, 9);
  std::unique_ptr<VerifyOperation> operation;
  EXPECT_EQ(device.VerifyInit(&m, KeyWithPoint(std::vector<uint8_t>(20, 4)), operation),
            CKR_KEY_TYPE_INCONSISTENT);
  // A key with no point at all gives a different error from one whose 20-byte point fits no known
  // curve. Neither leaves an operation behind.
  EXPECT_EQ(device.VerifyInit(&m, std::make_shared<TokenObject>(), operation),
            CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(operation, nullptr);

  const auto known = test::KnownSignatures(257);
  ASSERT_FALSE(known.empty());
  ASSERT_EQ(device.VerifyInit(&m, KeyWithPoint(known[0].ec_point), operation), CKR_OK);
  // The signature has the right 64 bytes here, so the error can only stem from the hash being one
  // byte short.
  ASSERT_EQ(operation->Update({hash.data(), 31}), CKR_OK);
  EXPECT_EQ(operation->Final(signature), CKR_DATA_LEN_RANGE);
}

}  // namespace
}  // namespace lumvarin
