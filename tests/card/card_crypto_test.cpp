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

  Apdu operator()(const Apdu& c) {
    if (c.size() >= 4 && c[1] == 0x20) return {0x90, 0x00};
    if (c.size() >= 4 && c[1] == 0x2A && c[2] == 0x9E) {
      Apdu r = signature;
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    return base(c);
  }
};

Bytes Tag(uint8_t type_byte) {
  const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(type_byte));
  return Bytes(tag.begin(), tag.end());
}

CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type) { return {type, nullptr, 0}; }

std::vector<uint8_t> Digest(HashAlgorithmId id, const std::vector<uint8_t>& data) {
  IHash* raw = nullptr;
  EXPECT_EQ(CreateHash(id, &raw), 0);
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
    model_.base.applications = {0x02, 0x12, 0x04};
    shim_.readers.push_back({"Reader A", nullptr, std::nullopt, false});
    card_ = &shim_.InsertCard(0);
    card_->responder = [this](const Apdu& c) { return model_(c); };
    ASSERT_TRUE(device_.EstablishContext());
    PcscContext& pcsc = ProcessPcsc();
    pcsc.readers = {"Reader A"};
    DWORD protocol = 0;
    ASSERT_EQ(shim_.Connect(pcsc.context, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                            &record_.card_handle, &protocol),
              SCARD_S_SUCCESS);
    record_.reader_index = 1;
    record_.protocol_pci = SCARD_PCI_T1;
    record_.pin_length = 8;
    std::memcpy(record_.pin, "12345678", 8);
  }

  // Starts a signature with the key of application type_byte.
  CK_RV Init(CK_MECHANISM_TYPE type, uint8_t type_byte = 0x02) {
    const CK_MECHANISM m = Mechanism(type);
    const Bytes tag = Tag(type_byte);
    return device_.SignInit(&m, record_, tag);
  }

  test::PcscShim shim_;
  test::ShimCard* card_ = nullptr;
  SigningCard model_;
  CardBrevanta device_;
  SlotRecord record_;
};

TEST_F(CardSigning, CallersHashIsSentReversedAndTheHalvesComeBackReversed) {
  // 2 · 33 bytes: each half loses its first byte.
  for (int i = 0; i < 66; ++i) model_.signature.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> hash(32);
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);

  ASSERT_EQ(Init(CKM_LUMVARIN_DSTU4145), CKR_OK);
  ASSERT_EQ(device_.SignUpdate({hash.data(), 16}), CKR_OK);
  ASSERT_EQ(device_.SignUpdate({hash.data() + 16, 16}), CKR_OK);
  uint8_t signature[64];
  CK_ULONG length = sizeof signature;
  ASSERT_EQ(device_.SignFinal(signature, &length), CKR_OK);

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

TEST_F(CardSigning, CallersHashMustBeThirtyTwoBytes) {
  std::vector<uint8_t> bytes(64, 0x11);
  ASSERT_EQ(Init(CKM_LUMVARIN_DSTU4145), CKR_OK);
  ASSERT_EQ(device_.SignUpdate({bytes.data(), 32}), CKR_OK);
  EXPECT_EQ(device_.SignUpdate({bytes.data(), 33}), CKR_ARGUMENTS_BAD);

  ASSERT_EQ(Init(CKM_LUMVARIN_DSTU4145), CKR_OK);
  ASSERT_EQ(device_.SignUpdate({bytes.data(), 31}), CKR_OK);
  uint8_t signature[64];
  CK_ULONG length = sizeof signature;
  EXPECT_EQ(device_.SignFinal(signature, &length), CKR_DATA_LEN_RANGE);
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
    ASSERT_EQ(Init(c.mechanism), CKR_OK);
    ASSERT_EQ(device_.SignUpdate(message), CKR_OK);
    uint8_t signature[64];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(device_.SignFinal(signature, &length), CKR_OK);
    std::vector<uint8_t> digest = Digest(c.hash, message);
    std::reverse(digest.begin(), digest.end());
    const Apdu& sent = card_->commands.back();
    ASSERT_EQ(sent.size(), 37u);
    EXPECT_EQ(ToHex(std::vector<uint8_t>(sent.begin() + 5, sent.end())), ToHex(digest))
        << std::hex << c.mechanism;
  }
}

TEST_F(CardSigning, SelectsTheKeyOnlyWhenAnotherApplicationIsSelected) {
  const KeyApplicationAid aid = MakeKeyApplicationAid(0x02);
  record_.selected_application_length = 10;
  std::memcpy(record_.selected_application, aid.data(), 10);
  ASSERT_EQ(Init(CKM_LUMVARIN_DSTU4145, 0x02), CKR_OK);
  EXPECT_TRUE(card_->commands.empty());

  ASSERT_EQ(Init(CKM_LUMVARIN_DSTU4145, 0x12), CKR_OK);
  ASSERT_EQ(card_->commands.size(), 2u);
  EXPECT_EQ(card_->commands[0][1], 0xA4);
  EXPECT_EQ(card_->commands[0][14], 0x12);
  EXPECT_EQ(card_->commands[1][1], 0x20);
  // The record keeps naming the application it named before.
  EXPECT_EQ(std::memcmp(record_.selected_application, aid.data(), 10), 0);
}

TEST_F(CardSigning, MechanismAndAnswerChecks) {
  CK_MECHANISM sha = Mechanism(CKM_SHA256);
  const Bytes tag = Tag(0x02);
  EXPECT_EQ(device_.SignInit(&sha, record_, tag), CKR_MECHANISM_INVALID);
  CK_BYTE parameter = 0;
  CK_MECHANISM with_parameter{CKM_LUMVARIN_DSTU4145, &parameter, 1};
  EXPECT_EQ(device_.SignInit(&with_parameter, record_, tag), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_TRUE(card_->commands.empty());

  const std::vector<uint8_t> hash(32, 0x33);
  uint8_t signature[64];
  for (const Apdu& answer : {Apdu{}, Apdu(62, 1)}) {
    model_.signature = answer;
    ASSERT_EQ(Init(CKM_LUMVARIN_DSTU4145), CKR_OK);
    ASSERT_EQ(device_.SignUpdate(hash), CKR_OK);
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(device_.SignFinal(signature, &length), CKR_DEVICE_ERROR) << answer.size();
  }
}

TEST(CardDigest, OperationHashFollowsTheMechanism) {
  CardBrevanta device;
  const CK_MECHANISM unknown = Mechanism(CKM_SHA_1);
  EXPECT_EQ(device.DigestInit(&unknown), CKR_MECHANISM_INVALID);
  EXPECT_EQ(OperationHash(OperationKind::kDigest), nullptr);
  EXPECT_EQ(device.GetDigestLength(), 0u);
  EXPECT_EQ(device.DigestUpdate(std::vector<uint8_t>(4)), CKR_OPERATION_NOT_INITIALIZED);

  const CK_MECHANISM sha256 = Mechanism(CKM_SHA256);
  ASSERT_EQ(device.DigestInit(&sha256), CKR_OK);
  CK_ULONG length = 0;
  ASSERT_EQ(device.DigestFinal(&length, nullptr), CKR_OK);
  EXPECT_EQ(length, 32u);
  uint8_t digest[32];
  length = 16;
  EXPECT_EQ(device.DigestFinal(&length, digest), CKR_BUFFER_TOO_SMALL);
  length = 32;
  ASSERT_EQ(device.DigestFinal(&length, digest), CKR_OK);
  EXPECT_EQ(ToHex(digest, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CardVerify, NeedsAPointOfAKnownCurve) {
  CardBrevanta device;
  const CK_MECHANISM m = Mechanism(CKM_LUMVARIN_DSTU4145);
  const std::vector<uint8_t> hash(32, 7), signature(64, 9);

  auto key = std::make_shared<TokenObject>();
  ASSERT_EQ(key->AddAttribute(CKA_EC_POINT, std::vector<uint8_t>(20, 4)), CKR_OK);
  ASSERT_EQ(device.VerifyInit(&m, key), CKR_OK);
  ASSERT_EQ(device.VerifyUpdate(hash), CKR_OK);
  EXPECT_EQ(device.VerifyFinal(signature), CKR_SIGNATURE_INVALID);

  auto without_point = std::make_shared<TokenObject>();
  ASSERT_EQ(device.VerifyInit(&m, without_point), CKR_OK);
  ASSERT_EQ(device.VerifyUpdate(hash), CKR_OK);
  EXPECT_EQ(device.VerifyFinal(signature), CKR_ATTRIBUTE_TYPE_INVALID);

  ASSERT_EQ(device.VerifyInit(&m, key), CKR_OK);
  ASSERT_EQ(device.VerifyUpdate({hash.data(), 31}), CKR_OK);
  EXPECT_EQ(device.VerifyFinal(signature), CKR_DATA_LEN_RANGE);
}

}  // namespace
}  // namespace lumvarin
