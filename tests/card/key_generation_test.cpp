/*
 * Tests key pair generation, regeneration and key agreement on a Brevanta device against a
 * simulated card. The card model answers each command from its own state and logs where pairs were
 * generated and which agreements ran, so the tests can check what reached the card as well as the
 * return codes. CardKeyPairs connects the reader and caches a PIN, and two derived fixtures add a
 * helper for key derivation. One uses a bare base key for checks that fail early; the other gives
 * the key an application, so a derivation can run to its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "card/card_brevanta.h"
#include "card/key_application.h"
#include "card/pcsc.h"
#include "card/token_object.h"
#include "crypto/core/released.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"
#include "pkcs11/vendor.h"
#include "tests/support/connected_reader.h"
#include "tests/support/dstu_keys.h"
#include "tests/support/pcsc_shim.h"

namespace lumvarin {
namespace {

using test::Apdu;

// Key applications that hold a key (READ PUBLIC KEY answers) or not, and
// GENERATE KEY PAIR that answers a point.
struct KeyPairCard {
  test::BrevantaCardModel base;
  std::set<uint8_t> holding;  // type bytes whose application holds a key
  // Zero stands for no selected application.
  uint8_t selected = 0;
  std::vector<uint8_t> generated_in;
  std::vector<Apdu> agreements;
  Apdu generated_point;  // GENERATE KEY PAIR's point; empty: filler bytes

  // Dispatches on the instruction byte c[1]. Commands not handled here, and the decision whether
  // an application exists, are left to base.
  Apdu operator()(const Apdu& c) {
    // 15 bytes are a 5-byte header and a 10-byte identifier, which puts the type byte at c[14].
    if (c.size() == 15 && c[1] == 0xA4 && c[2] == 0x04) {
      Apdu answer = base(c);
      selected = answer == Apdu{0x90, 0x00} ? c[14] : 0;
      return answer;
    }
    // Any PIN is accepted, so these tests cannot fail at VERIFY.
    if (c[1] == 0x20) return {0x90, 0x00};
    if (c[1] == 0x2A && c[2] == 0x80) {  // key agreement: a 54-byte secret
      agreements.push_back(c);
      Apdu answer(54, 0x5A);
      answer.insert(answer.end(), {0x90, 0x00});
      return answer;
    }
    if (c[1] == 0x46) {
      // The answer is 2 * n bytes: 108 for a type 4 application such as 0x24, otherwise 66.
      const size_t n = KeyTypeOf(selected) == kKeyTypeAgreement431 ? 54 : 33;
      // Instruction 0x46 reads the public key when c[2] is 1 and generates a pair when it is 0. A
      // read of an application without a key answers 6A 88, which is how the device learns that
      // the application is free.
      if (c[2] == 0x01 && !holding.count(selected)) return {0x6A, 0x88};
      if (c[2] == 0x00) generated_in.push_back(selected);
      Apdu answer = generated_point.empty() ? Apdu(2 * n, 0x21) : generated_point;
      answer.insert(answer.end(), {0x90, 0x00});
      return answer;
    }
    return base(c);
  }
};

class CardKeyPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.base.applications = {0x02, 0x12, 0x22, 0x32, 0x42, 0x04, 0x14, 0x24};
    card_ = test::ConnectReader(shim_, device_, record_);
    ASSERT_NE(card_, nullptr);
    // The lambda reaches model_ through this, so a test can change the model after SetUp and the
    // card follows.
    card_->responder = [this](const Apdu& c) { return model_(c); };
    test::CacheTestPin(record_);
  }

  CK_RV Generate(uint8_t key_type) {
    const CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
    const auto params = EcParams(key_type);
    return device_.GenerateKeyPair(&m, record_, params, public_, private_);
  }

  test::PcscShim shim_;
  test::ShimCard* card_ = nullptr;
  KeyPairCard model_;
  CardBrevanta device_;
  SlotRecord record_;
  std::shared_ptr<TokenObject> public_, private_;
};

TEST_F(CardKeyPairs, GeneratesInTheFirstFreeApplication) {
  // No generated_point is set, so the card answers with filler bytes. The return code is therefore
  // ignored, and only the choice of application is checked.
  model_.holding = {0x04, 0x14};
  (void)Generate(kKeyTypeAgreement431);
  EXPECT_EQ(model_.generated_in, std::vector<uint8_t>{0x24});
  // SELECT, VERIFY and READ PUBLIC KEY for 04 and 14, then the same and
  // GENERATE KEY PAIR for 24.
  std::vector<uint8_t> selected;
  for (const Apdu& c : card_->commands) {
    if (c[1] == 0xA4) selected.push_back(c[14]);
  }
  EXPECT_EQ(selected, (std::vector<uint8_t>{0x04, 0x14, 0x24}));
  EXPECT_EQ(card_->commands.size(), 10u);
  // Byte 9 is the last of the 10-byte identifier, the type byte.
  EXPECT_EQ(record_.selected_application[9], 0x24);
}

TEST_F(CardKeyPairs, EveryApplicationTakenOrRefused) {
  // Four of the five type 2 applications hold a key and SELECT refuses the fifth, so no candidate
  // is left and the search ends in CKR_DEVICE_MEMORY.
  model_.holding = {0x02, 0x12, 0x22, 0x32};  // 42 is absent from the card
  model_.base.applications = {0x02, 0x12, 0x22, 0x32};
  EXPECT_EQ(Generate(kKeyTypeSignature257), CKR_DEVICE_MEMORY);
  EXPECT_TRUE(model_.generated_in.empty());
  EXPECT_FALSE(public_);
  EXPECT_FALSE(private_);
}

TEST_F(CardKeyPairs, RequestChecks) {
  const CK_MECHANISM wrong{CKM_LUMVARIN_DSTU4145_DERIVE, nullptr, 0};
  CK_BYTE parameter = 0;
  // The mechanism takes no parameter, so a single byte is already too much.
  const CK_MECHANISM with_parameter{CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, &parameter, 1};
  const auto params = EcParams(kKeyTypeSignature257);
  EXPECT_EQ(device_.GenerateKeyPair(&wrong, record_, params, public_, private_),
            CKR_MECHANISM_INVALID);
  EXPECT_EQ(device_.GenerateKeyPair(&with_parameter, record_, params, public_, private_),
            CKR_MECHANISM_PARAM_INVALID);
  std::vector<uint8_t> other(params.begin(), params.end());
  // Flips the lowest bit of the last byte, 06 to 07, which leaves well-formed parameters of the
  // same length that name another curve.
  other.back() ^= 0x01;
  const CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(device_.GenerateKeyPair(&m, record_, other, public_, private_), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(card_->commands.empty());
}

// A regenerated pair is described as a new pair with the same point: its
// CKA_EC_POINT value and its identifier.
TEST_F(CardKeyPairs, RegenerationDescribesThePointLikeANewPair) {
  const test::KnownPoint point = test::PointOfCurve("257", 1);
  model_.generated_point = point.card_answer;
  ASSERT_EQ(Generate(kKeyTypeSignature257), CKR_OK);
  ASSERT_TRUE(public_ && private_);
  // The model does not add to holding when it generates, so the new key is entered by hand before
  // regeneration.
  model_.holding = {model_.generated_in.at(0)};

  const CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
  std::vector<uint8_t> ec_point, key_id;
  ASSERT_EQ(device_.RegenerateKeyPair(&m, record_, private_->key_application, ec_point, key_id),
            CKR_OK);
  // One entry from Generate and one from the regeneration.
  EXPECT_EQ(model_.generated_in.size(), 2u);
  // The value is the tag 04, the length 33 and the compressed point.
  std::vector<uint8_t> expected_point = {0x04, 33};
  expected_point.insert(expected_point.end(), point.compressed.begin(), point.compressed.end());
  EXPECT_EQ(ec_point, expected_point);
  EXPECT_EQ(ec_point, *public_->FindAttribute(CKA_EC_POINT));
  EXPECT_EQ(key_id, *private_->FindAttribute(CKA_ID));
  EXPECT_EQ(key_id.size(), 32u);
}

// Runs derivations with a base key that has a size but no key_application. That is enough for
// requests refused before the card is used.
class CardKeyAgreement : public CardKeyPairs {
 protected:
  // params is taken by value, so the mechanism can point at this copy for the length of the call.
  CK_RV Derive(CK_ECDH1_DERIVE_PARAMS params, std::vector<CK_ATTRIBUTE> key_template) {
    CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_DERIVE, &params, sizeof params};
    auto base = std::make_shared<TokenObject>();
    base->size = 54;
    std::shared_ptr<TokenObject> derived;
    return device_.DeriveKey(&m, record_, base, key_template, derived);
  }
};

TEST_F(CardKeyAgreement, ParameterAndTemplateChecks) {
  // 56 is the right length, 2 + 54, but the filler does not start with the tag 04, so this is
  // never a valid point.
  std::vector<uint8_t> peer(56, 0x31), shared(64, 0x11);
  CK_ULONG dummy = 0;
  // These four attributes must be present. They all point at the same zero, because the checks
  // here concern which types are listed and not their values.
  const std::vector<CK_ATTRIBUTE> four = {{CKA_CLASS, &dummy, sizeof dummy},
                                          {CKA_KEY_TYPE, &dummy, sizeof dummy},
                                          {CKA_WRAP, &dummy, 1},
                                          {CKA_UNWRAP, &dummy, 1}};
  auto with = [&](CK_ATTRIBUTE_TYPE extra) {
    auto t = four;
    t.push_back({extra, &dummy, 1});
    return t;
  };
  const CK_ECDH1_DERIVE_PARAMS good{CKD_LUMVARIN_GOST34311_KDF, 0, nullptr, 56, peer.data()};
  // The accepted request has no shared data; 32 bytes of it must be refused.
  CK_ECDH1_DERIVE_PARAMS short_shared = good;
  short_shared.ulSharedDataLen = 32;
  short_shared.pSharedData = shared.data();
  CK_ECDH1_DERIVE_PARAMS other_kdf = good;
  other_kdf.kdf = CKD_SHA1_KDF;
  CK_ECDH1_DERIVE_PARAMS short_peer = good;
  short_peer.ulPublicDataLen = 55;

  EXPECT_EQ(Derive(short_shared, four), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(Derive(other_kdf, four), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(Derive(short_peer, four), CKR_MECHANISM_PARAM_INVALID);
  // Leaves out CKA_UNWRAP, the last of the four.
  EXPECT_EQ(Derive(good, {four.begin(), four.begin() + 3}), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(Derive(good, with(CKA_MODULUS)), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_TRUE(card_->commands.empty());
  // Accepted templates go on to the peer point.
  EXPECT_NE(Derive(good, with(CKA_TOKEN)), CKR_TEMPLATE_INCONSISTENT);
  // The filler point still makes these calls fail later, so the test can only rule out the two
  // template errors.
  EXPECT_NE(Derive(good, four), CKR_TEMPLATE_INCOMPLETE);
}


// The library's 431-bit public-key object, empty.
Released<IDSPublicKey> Verifier431() {
  IDSPrivateKey* raw = nullptr;
  EXPECT_EQ(CreateSigner(kAlgDstu4145, nullptr, 431, 0, 0, &raw), kOk);
  // Takes ownership at once, so the private key object is released on return while the public one
  // passes to the caller.
  Released<IDSPrivateKey> key(raw);
  IDSPublicKey* pub = nullptr;
  EXPECT_EQ(key->CreatePublicKey(&pub), kOk);
  return Released<IDSPublicKey>(pub);
}

// 04 ‖ 54 ‖ the compressed public point of a fixed 431-bit private key.
std::vector<uint8_t> PeerPoint431() {
  IDSPrivateKey* raw = nullptr;
  EXPECT_EQ(CreateSigner(kAlgDstu4145, nullptr, 431, 0, 0, &raw), kOk);
  Released<IDSPrivateKey> key(raw);
  // The first 40 bytes run 0x35, 0x40, 0x4b and so on, wrapping past 255; the other 14 stay zero.
  // A fixed key gives the same point on each run.
  std::vector<uint8_t> d(54, 0);
  for (size_t i = 0; i < 40; ++i) d[i] = static_cast<uint8_t>(0x35 + 11 * i);
  EXPECT_EQ(key->ImportKey(d.data(), static_cast<uint32_t>(d.size()), 0, 0), kOk);
  IDSPublicKey* pub = nullptr;
  EXPECT_EQ(key->DerivePublicKey(&pub), kOk);
  Released<IDSPublicKey> point(pub);
  uint8_t out[128];
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  uint32_t length = sizeof out;
  EXPECT_EQ(point->ExportKey(out, &length, 2), kOk);
  std::vector<uint8_t> value(2 + length);
  value[0] = 0x04;
  value[1] = 54;
  std::copy(out, out + length, value.begin() + 2);
  return value;
}

// Like CardKeyAgreement, but the base key refers to application 04, so a good point goes through
// to the card and yields a derived key.
class PeerPoints : public CardKeyPairs {
 protected:
  CK_RV Derive(std::vector<uint8_t> peer, std::vector<CK_ATTRIBUTE> extra = {}) {
    // params points into peer, which is a by-value copy and so lives until the call returns.
    CK_ECDH1_DERIVE_PARAMS params{CKD_LUMVARIN_GOST34311_KDF, 0, nullptr, peer.size(),
                                  peer.data()};
    CK_MECHANISM m{CKM_LUMVARIN_DSTU4145_DERIVE, &params, sizeof params};
    auto base = std::make_shared<TokenObject>();
    base->size = 54;
    const auto tag = SlotDataTagBytes(MakeKeyApplicationAid(0x04));
    base->key_application.assign(tag.begin(), tag.end());
    std::vector<CK_ATTRIBUTE> key_template = {{CKA_CLASS, &dummy_, sizeof dummy_},
                                              {CKA_KEY_TYPE, &dummy_, sizeof dummy_},
                                              {CKA_WRAP, &dummy_, 1},
                                              {CKA_UNWRAP, &dummy_, 1}};
    key_template.insert(key_template.end(), extra.begin(), extra.end());
    // Drops the key of an earlier call, so a later check cannot pass on a stale result.
    derived_.reset();
    return device_.DeriveKey(&m, record_, base, key_template, derived_);
  }

  CK_ULONG dummy_ = 0;
  std::shared_ptr<TokenObject> derived_;
};

// The peer's point is untrusted input: only a point of the 431-bit group
// reaches the card; anything else is refused without a card command.
TEST_F(PeerPoints, OnlyPointsOfTheGroupReachTheCard) {
  const std::vector<uint8_t> good = PeerPoint431();
  ASSERT_EQ(good.size(), 56u);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  // Works on a copy, so good stays intact for the final derivation.
  auto changed = [&](size_t at, uint8_t value) {
    auto p = good;
    p[at] = value;
    return p;
  };
  bad.emplace_back("tag", changed(0, 0x03));
  bad.emplace_back("length", changed(1, 53));
  // On a binary curve the point with x = 0 has order two, so it lies on the curve but outside the
  // group. The lowest bit of the first x byte selects y, hence both encodings are tried.
  std::vector<uint8_t> zero = {0x04, 54};
  zero.resize(56, 0);
  bad.emplace_back("x = 0", zero);
  zero[2] = 1;
  bad.emplace_back("x = 0, other bit", zero);
  // Candidates the library cannot decompress are off the curve; those it
  // decompresses but refuses to validate are on it but not of order n.
  bool off_curve = false, wrong_order = false;
  // Tries up to 63 patterns and stops early once it has one candidate of each kind.
  for (uint8_t seed = 1; seed < 64 && !(off_curve && wrong_order); ++seed) {
    std::vector<uint8_t> x(54);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint8_t>(seed * 37 + i * 101);
    x[53] &= 0x07;  // 431 bits
    // Two fresh objects keep one import from affecting the other. The third argument of ImportKey
    // turns validation on, so comparing both results tells the two kinds of bad point apart.
    auto plain = Verifier431();
    auto checked = Verifier431();
    const bool decompresses = plain->ImportKey(x.data(), 54, 0, 0) == kOk;
    const bool valid = checked->ImportKey(x.data(), 54, 1, 0) == kOk;
    std::vector<uint8_t> p = {0x04, 54};
    p.insert(p.end(), x.begin(), x.end());
    if (!decompresses && !off_curve) {
      bad.emplace_back("off the curve", p);
      off_curve = true;
    } else if (decompresses && !valid && !wrong_order) {
      bad.emplace_back("not of order n", p);
      wrong_order = true;
    }
  }
  EXPECT_TRUE(off_curve);
  for (const auto& [what, point] : bad) {
    EXPECT_EQ(Derive(point), CKR_MECHANISM_PARAM_INVALID) << what;
  }
  // With no agreement logged so far, the count of 1 below belongs to the good point alone.
  EXPECT_TRUE(model_.agreements.empty());

  ASSERT_EQ(Derive(good), CKR_OK);
  EXPECT_EQ(model_.agreements.size(), 1u);
}

// The derived key keeps its value to itself when the template asks for a
// sensitive or unextractable key.
TEST_F(PeerPoints, DerivedKeyHonoursSensitiveAndExtractable) {
  const std::vector<uint8_t> peer = PeerPoint431();
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  struct Case {
    std::vector<CK_ATTRIBUTE> extra;
    bool readable;
  };
  // The order matters: the checks in the loop identify the sensitive case by index 2 and the
  // unextractable one by index 3.
  const Case cases[] = {
      {{}, true},
      {{{CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}}, true},
      {{{CKA_SENSITIVE, &yes, 1}}, false},
      {{{CKA_EXTRACTABLE, &no, 1}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(Derive(peer, cases[i].extra), CKR_OK) << i;
    ASSERT_TRUE(derived_);
    uint8_t value[32];
    CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
    EXPECT_EQ(derived_->GetAttributeValue(&read, 1),
              cases[i].readable ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE)
        << i;
    // An unextractable key refuses to give its value with the same error, yet it is not marked
    // sensitive.
    EXPECT_EQ(derived_->IsTrue(CKA_SENSITIVE), !cases[i].readable && i == 2) << i;
    EXPECT_EQ(derived_->IsTrue(CKA_NEVER_EXTRACTABLE), i == 3) << i;
  }
  // A boolean attribute is one byte long. Two bytes are refused even though the first is a valid
  // true.
  uint8_t wide[2] = {1, 0};
  EXPECT_EQ(Derive(peer, {{CKA_SENSITIVE, wide, 2}}), CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace
}  // namespace lumvarin
