/*
 * Tests the block-cipher generator against ModelDrbg, a plain second implementation built on the
 * CipherModel encryptions. Both sides read their own copy of one scripted entropy stream, so
 * outputs agree only if draws happen in the same order and sizes; a test that consumes entropy on
 * one side must do so on the other before comparing further. The typed tests cover output,
 * seeding, reseeding, failures and parameters for each listed cipher. The last ones deal with the
 * S-boxes and matrix of the GOST and DSTU 7624 ciphers and with the factory.
 */
#include "crypto/rng/dstu4145_drbg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/cipher/dstu_params.h"
#include "crypto/cipher/gost28147.h"
#include "crypto/rng/factory.h"
#include "crypto/rng/trng.h"
#include "tests/crypto/rng/block_cipher_models.h"
#include "tests/crypto/rng/rng_doubles.h"

namespace lumvarin::test {
namespace {

template <class C>
using ScriptedBlockRng = TRNG<TDSTU41452002_DRBG<4096, T_ECB<C>, ScriptedEntropy>>;

// The cipher comes from the template argument alone; the same identifier is passed for every C.
template <class C>
GeneratorPtr<ScriptedBlockRng<C>> MakeScripted() {
  return GeneratorPtr<ScriptedBlockRng<C>>(new ScriptedBlockRng<C>(kFrontEndRngId));
}

// Takes n bytes out of the source, so it also serves to advance or drain a pool. A failed draw is
// reported without ending the test.
std::vector<uint8_t> Draw(ScriptedEntropy& e, uint32_t n) {
  std::vector<uint8_t> v(n);
  EXPECT_EQ(e.Get(v.data(), n), kOk);
  return v;
}

// The generator written out from its definition: x = E(I xor s), s = E(x xor I),
// one bit of x[0] per step. It draws from its own copy of the scripted
// entropy stream, so it sees the same bytes as the generator under test.
template <class C>
class ModelDrbg {
 public:
  static constexpr uint32_t b = CipherModel<C>::kBlock;
  static constexpr uint32_t K = CipherModel<C>::kKey;

  // Draw order is part of the contract: key, then s when no seed is given, then the
  // personalization unless it was fixed. A seed replaces the draw for s, so a seeded Init takes
  // fewer bytes from the stream.
  void Init(const std::vector<uint8_t>& seed = {}) {
    cipher.Key(Draw(entropy, K).data());
    s.assign(b, 0);
    if (!seed.empty()) {
      // At most b bytes are copied over the zeroed s, so a longer seed is cut and a shorter one is
      // followed by zeros.
      std::copy_n(seed.begin(), std::min<size_t>(seed.size(), b), s.begin());
    } else {
      s = Draw(entropy, b);
    }
    if (!fixed_personalization) personalization = Draw(entropy, b);
    for (uint32_t i = 0; i < b; ++i) s[i] ^= personalization[i];
    I.assign(b, 0);
    cipher.Encrypt(I.data(), s.data());
  }

  void Reseed() {
    cipher.Key(Draw(entropy, K).data());
    I = Draw(entropy, b);
    Update();
  }

  void Step(const std::vector<uint8_t>* extra = nullptr) {
    std::vector<uint8_t> t(b), x(b);
    for (uint32_t i = 0; i < b; ++i) t[i] = I[i] ^ s[i] ^ (extra ? (*extra)[i] : 0);
    cipher.Encrypt(x.data(), t.data());
    // Kept because Byte takes its output bit from x, not from the new s.
    last_x = x;
    for (uint32_t i = 0; i < b; ++i) t[i] = x[i] ^ I[i];
    cipher.Encrypt(s.data(), t.data());
  }

  // One step without additional input, two with it; the plain step comes first.
  void Update() {
    Step();
    if (!additional.empty()) Step(&additional);
  }

  // Bits are collected with the first one in the top position: steps giving 1,0,1,1,0,0,0,0 make
  // 0xB0. A byte costs 8 steps, or 16 encryptions.
  uint8_t Byte() {
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i) {
      Step();
      v = static_cast<uint8_t>((v << 1) | (last_x[0] & 1));
    }
    return v;
  }

  // One request of at most the largest request; the cache is empty before
  // and after each request of this generator.
  std::vector<uint8_t> Generate(uint32_t n, bool reseed = false) {
    // A reseeding request runs Update twice before its first byte, once inside Reseed and once
    // below. Without reseed or additional input, 50 bytes take 1 + 400 + 1 = 402 steps.
    if (reseed) Reseed();
    Update();
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(Byte());
    Update();
    return out;
  }

  CipherModel<C> cipher;
  ScriptedEntropy entropy;
  std::vector<uint8_t> I, s, last_x, personalization, additional;
  // When set, Init uses the stored personalization and draws none, which also shifts every later
  // draw in the stream.
  bool fixed_personalization = false;
};

template <class C>
class BlockDrbgTest : public ::testing::Test {};
using BlockCiphers =
    ::testing::Types<CGOST2814789, CDes, CTripleDes, CAes128, CAes192, CAes256, TAes128NI<1>,
                     TAes128NI<2>, TAes192NI<4>, TAes256NI<8>, TDSTU76242014<128, 128, 10>,
                     TDSTU76242014<128, 256, 14>, TDSTU76242014<256, 256, 14>,
                     TDSTU76242014<256, 512, 18>, TDSTU76242014<512, 512, 18>>;
// The list spans blocks from 8 bytes (GOST, DES) to 128 bytes (eight AES lanes), and keys from 8
// to 64 bytes.
TYPED_TEST_SUITE(BlockDrbgTest, BlockCiphers);

TYPED_TEST(BlockDrbgTest, OutputFollowsTheStepDefinition) {
  auto rng = MakeScripted<TypeParam>();
  ModelDrbg<TypeParam> model;
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  model.Init();
  std::vector<uint8_t> out(50);
  ASSERT_EQ(rng->Generate(out.data(), 50), kOk);
  EXPECT_EQ(out, model.Generate(50));
  out.resize(21);
  ASSERT_EQ(rng->Generate(out.data(), 21), kOk);
  EXPECT_EQ(out, model.Generate(21));
  // A single byte is a full request with an Update on each side, not a leftover of the previous
  // one.
  EXPECT_EQ(rng->GetByte(), model.Generate(1)[0]);
}

// One generator is carried through three stages, and settings persist between them: the
// personalization still applies at the second Init, and the additional input still applies to the
// last Generate. The model keeps its fields in the same way.
TYPED_TEST(BlockDrbgTest, SeedPersonalisationAndAdditionalInputEnterAsDefined) {
  auto rng = MakeScripted<TypeParam>();
  ModelDrbg<TypeParam> model;
  constexpr uint32_t b = ModelDrbg<TypeParam>::b;
  std::vector<uint8_t> personalization(b), additional(b - 1), seed(b + 5);
  for (uint32_t i = 0; i < b; ++i) personalization[i] = static_cast<uint8_t>(0xC0 + i);
  for (uint32_t i = 0; i + 1 < b; ++i) additional[i] = static_cast<uint8_t>(0x30 + i);
  for (uint32_t i = 0; i < b + 5; ++i) seed[i] = static_cast<uint8_t>(i * 17);

  // A seed longer than the block: only its first b bytes count.
  ASSERT_EQ(rng->SetParam(kRngParamPersonalization, personalization.data(), b, 0), kOk);
  ASSERT_EQ(rng->Init(seed.data(), b + 5), kOk);
  model.personalization = personalization;
  model.fixed_personalization = true;
  model.Init(std::vector<uint8_t>(seed.begin(), seed.begin() + b));
  std::vector<uint8_t> out(17);
  ASSERT_EQ(rng->Generate(out.data(), 17), kOk);
  EXPECT_EQ(out, model.Generate(17));

  // A short additional input is zero-extended to the block.
  ASSERT_EQ(rng->SetParam(kRngParamAdditionalInput, additional.data(), b - 1, 0), kOk);
  model.additional = additional;
  model.additional.push_back(0);
  // The additional input takes effect at the next request, without a new Init.
  ASSERT_EQ(rng->Generate(out.data(), 17), kOk);
  EXPECT_EQ(out, model.Generate(17));

  // A short seed fills the start of s.
  ASSERT_EQ(rng->Init(seed.data(), 3), kOk);
  std::vector<uint8_t> short_seed(seed.begin(), seed.begin() + 3);
  short_seed.resize(b, 0);
  model.Init(short_seed);
  ASSERT_EQ(rng->Generate(out.data(), 17), kOk);
  EXPECT_EQ(out, model.Generate(17));
}

// Init leaves the counter at 1 and each request moves it once, whatever its length. Interval 3
// gives counters 2, 3, 1, 2, 3, 1, 2, with reseeds at the third and sixth request. Intervals 0 and
// 1 both reseed on every request, since 1 is below neither.
TYPED_TEST(BlockDrbgTest, ReseedIntervalCountsChunks) {
  for (uint64_t interval : {uint64_t{0}, uint64_t{1}, uint64_t{3}}) {
    auto rng = MakeScripted<TypeParam>();
    ModelDrbg<TypeParam> model;
    // The count is an 8-byte little-endian value; the small intervals used here fit its first
    // byte.
    uint8_t value[8] = {static_cast<uint8_t>(interval)};
    ASSERT_EQ(rng->SetParam(kRngParamReseedInterval, value, 8, 0), kOk);
    ASSERT_EQ(rng->Init(nullptr, 0), kOk);
    model.Init();
    uint64_t counter = 1;
    for (int request = 0; request < 7; ++request) {
      const bool due = !(counter != 0 && counter < interval);
      counter = due ? 1 : counter + 1;
      std::vector<uint8_t> out(5);
      ASSERT_EQ(rng->Generate(out.data(), 5), kOk);
      EXPECT_EQ(out, model.Generate(5, due)) << "interval " << interval << " request " << request;
      EXPECT_EQ(rng->Generator().ReseedCounter(), counter);
    }
  }
}

TYPED_TEST(BlockDrbgTest, FailedReseedServesNothingAndStaysDue) {
  auto rng = MakeScripted<TypeParam>();
  ModelDrbg<TypeParam> model;
  const uint8_t one[8] = {1};
  // With interval 1 the very first request is due for a reseed, which puts the entropy failure
  // inside Generate.
  ASSERT_EQ(rng->SetParam(kRngParamReseedInterval, one, 8, 0), kOk);
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  model.Init();
  auto& gen = rng->Generator();
  // Empty the pool so the reseed must refill it, and make that refill fail.
  std::vector<uint8_t> rest = Draw(gen.Entropy(), gen.Entropy().PoolCount());
  // The model discards the same number of bytes, so both streams stand at the same position.
  Draw(model.entropy, static_cast<uint32_t>(rest.size()));
  gen.Entropy().fail_on_fill = gen.Entropy().fills + 1;
  const std::vector<uint8_t> s_before(gen.StateS(), gen.StateS() + ModelDrbg<TypeParam>::b);

  // The fill pattern shows that the failed request wrote nothing to the caller's buffer.
  std::vector<uint8_t> out(9, 0xAA);
  EXPECT_EQ(rng->Generate(out.data(), 9), kEntropyFailed);
  EXPECT_EQ(out, std::vector<uint8_t>(9, 0xAA));
  EXPECT_EQ(std::vector<uint8_t>(gen.StateS(), gen.StateS() + ModelDrbg<TypeParam>::b), s_before);
  EXPECT_EQ(gen.ReseedCounter(), 1u);

  // The model's stream skips the failed fill as the source did.
  model.entropy.fail_on_fill = model.entropy.fills + 1;
  uint8_t probe;
  EXPECT_EQ(model.entropy.Get(&probe, 1), kEntropyFailed);
  // The counter is still 1 and so still due: this request performs the reseed that failed before,
  // as the model's true argument expects.
  ASSERT_EQ(rng->Generate(out.data(), 9), kOk);
  EXPECT_EQ(out, model.Generate(9, true));
}

TYPED_TEST(BlockDrbgTest, FailedInitKeepsTheEarlierState) {
  auto rng = MakeScripted<TypeParam>();
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  auto& gen = rng->Generator();
  constexpr uint32_t b = ModelDrbg<TypeParam>::b;
  const std::vector<uint8_t> I(gen.StateI(), gen.StateI() + b), s(gen.StateS(), gen.StateS() + b);
  // One byte is left, and the smallest key in the list takes 8, so the first draw of Init already
  // meets the failing fill.
  Draw(gen.Entropy(), gen.Entropy().PoolCount() - 1);  // the next Init needs a refill
  gen.Entropy().fail_on_fill = gen.Entropy().fills + 1;
  EXPECT_EQ(rng->Init(nullptr, 0), kEntropyFailed);
  EXPECT_EQ(rng->IsReady(), kOk);
  EXPECT_EQ(std::vector<uint8_t>(gen.StateI(), gen.StateI() + b), I);
  EXPECT_EQ(std::vector<uint8_t>(gen.StateS(), gen.StateS() + b), s);
}

TYPED_TEST(BlockDrbgTest, FullCacheProducesNothing) {
  using Gen = TDSTU41452002_DRBG<4096, T_ECB<TypeParam>, ScriptedEntropy>;
  std::unique_ptr<Gen> gen(new Gen);
  ASSERT_EQ(gen->Instantiate(nullptr, 0), kOk);
  // Each call adds one to the fill count. Stopping at 4095 lets the next call show that the last
  // free place still advances s.
  for (int i = 0; i < 4095; ++i) ASSERT_EQ(gen->ProduceBlock(), kOk);
  const std::vector<uint8_t> s(gen->StateS(), gen->StateS() + Gen::kBlockBytes);
  ASSERT_EQ(gen->ProduceBlock(), kOk);
  EXPECT_EQ(gen->FillCount(), 4096u);
  EXPECT_NE(std::vector<uint8_t>(gen->StateS(), gen->StateS() + Gen::kBlockBytes), s);
  const std::vector<uint8_t> full(gen->StateS(), gen->StateS() + Gen::kBlockBytes);
  // With the cache full, the call succeeds but must neither count further nor step s, or state
  // would advance for output that is not kept.
  ASSERT_EQ(gen->ProduceBlock(), kOk);
  EXPECT_EQ(gen->FillCount(), 4096u);
  EXPECT_EQ(std::vector<uint8_t>(gen->StateS(), gen->StateS() + Gen::kBlockBytes), full);
}

// The cases run in order on one generator, and the checks after the loop depend on that: a refused
// value must leave the last accepted one in place.
TYPED_TEST(BlockDrbgTest, CommonParameterStatuses) {
  auto rng = MakeScripted<TypeParam>();
  constexpr uint32_t b = ModelDrbg<TypeParam>::b;
  constexpr uint32_t K = ModelDrbg<TypeParam>::K;
  std::vector<uint8_t> buf(8192, 0);
  struct Case {
    uint32_t index;
    std::vector<uint8_t> data;
    Status status;
  } cases[] = {
      {1, std::vector<uint8_t>(K + 1), kValueNotAcceptable},
      {3, std::vector<uint8_t>(b + 1), kOutOfRange},
      {4, std::vector<uint8_t>(b + 1), kOutOfRange},
      {3, std::vector<uint8_t>(b), kOk},
      {4, std::vector<uint8_t>(0), kOk},
      {5, CountParam(uint64_t{1} << 48), kOk},
      {5, CountParam((uint64_t{1} << 48) + 1), kValueNotAcceptable},
      {5, std::vector<uint8_t>(4), kOutOfRange},
      {5, CountParam(0), kOk},
      {6, CountParam(65536), kOk},
      {6, CountParam(65537), kValueNotAcceptable},
      {6, CountParam(uint64_t{1} << 32), kValueNotAcceptable},
      {6, CountParam(0), kValueNotAcceptable},  // could never serve a byte
      {6, std::vector<uint8_t>(9), kOutOfRange},
  };
  for (const Case& c : cases) {
    // An empty vector may return a null pointer, which would bring kNullPointer instead of the
    // status for length zero; buf supplies a valid address.
    const uint8_t* data = c.data.empty() ? buf.data() : c.data.data();
    EXPECT_EQ(rng->SetParam(c.index, data, static_cast<uint32_t>(c.data.size()), 0), c.status)
        << "index " << c.index << " length " << c.data.size();
  }
  // Interval 0 is the last value accepted at index 5, and 65536 survives the four refused settings
  // that follow it at index 6.
  EXPECT_EQ(rng->Generator().ReseedInterval(), 0u);
  EXPECT_EQ(rng->Generator().LargestRequest(), 65536u);
  EXPECT_EQ(rng->SetParam(7, nullptr, 0, 0), kParamNotSupported);
  EXPECT_EQ(rng->SetParam(3, nullptr, 0, 0), kNullPointer);
  // One bit per index that accepted a value, including index 4 with zero length. Index 1 was only
  // tried with a key that is too long, so its bit stays clear.
  EXPECT_EQ(rng->Flags(), (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6));
  EXPECT_EQ(rng->GetParamCount(), 7);
}

TEST(GostBlockDrbgTest, CipherParameterStatuses) {
  auto rng = MakeScripted<CGOST2814789>();
  std::vector<uint8_t> bad_sbox(kGostDstu4145Sbox, kGostDstu4145Sbox + 128);
  // Copies one entry over its neighbour, so the row is no longer a permutation; the length stays
  // right and only the content check can refuse it.
  bad_sbox[5] = bad_sbox[6];
  const uint8_t any[64] = {};
  EXPECT_EQ(rng->SetParam(0, kGostDstu4145Sbox, 128, 0), kOk);
  EXPECT_EQ(rng->SetParam(0, kGostDstu4145Sbox, 0, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(0, kGostDstu4145Sbox, 127, 0), kOutOfRange);
  EXPECT_EQ(rng->SetParam(0, kGostDstu4145Sbox, 128, 5), kFormatNotSupported);
  EXPECT_EQ(rng->SetParam(0, bad_sbox.data(), 128, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(2, any, 64, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(1, any, 32, 0), kOk);
  EXPECT_EQ(rng->SetParam(1, any, 33, 0), kValueNotAcceptable);
  uint8_t nine[9] = {};
  EXPECT_EQ(rng->SetParam(3, nine, 9, 0), kOutOfRange);
  EXPECT_EQ(rng->GetStrength(), 256);
}

// Both generators read equal entropy, so equal output shows that installing this table leaves the
// cipher as it is by default.
TEST(GostBlockDrbgTest, FrontEndSboxChangesNoOutput) {
  auto plain = MakeScripted<CGOST2814789>();
  auto with_sbox = MakeScripted<CGOST2814789>();
  ASSERT_EQ(with_sbox->SetParam(0, kGostDstu4145Sbox, 128, 0), kOk);
  ASSERT_EQ(plain->Init(nullptr, 0), kOk);
  ASSERT_EQ(with_sbox->Init(nullptr, 0), kOk);
  std::vector<uint8_t> a(64), b(64);
  ASSERT_EQ(plain->Generate(a.data(), 64), kOk);
  ASSERT_EQ(with_sbox->Generate(b.data(), 64), kOk);
  EXPECT_EQ(a, b);
}

TEST(GostBlockDrbgTest, FactoryBuildsTheFrontEndGenerator) {
  // The second identifier differs in bits 16 to 23, which must be reported back without changing
  // the generator chosen.
  for (RngAlgorithmId id : {kFrontEndRngId, 0x07AB0361u}) {
    IRNG* raw = nullptr;
    ASSERT_EQ(CreateRng(id, &raw), kOk);
    RngPtr rng(raw);
    EXPECT_EQ(rng->GetAlgorithmId(), id);
    EXPECT_EQ(rng->GetStrength(), 256);
    EXPECT_EQ(rng->GetParamCount(), 7);
    uint8_t out[32];
    EXPECT_EQ(rng->Generate(out, 32), kNotInitialised);
    ASSERT_EQ(rng->SetParam(0, kGostDstu4145Sbox, 128, 0), kOk);
    ASSERT_EQ(rng->Init(nullptr, 0), kOk);
    uint8_t again[32];
    ASSERT_EQ(rng->Generate(out, 32), kOk);
    ASSERT_EQ(rng->Generate(again, 32), kOk);
    EXPECT_NE(std::vector<uint8_t>(out, out + 32), std::vector<uint8_t>(again, again + 32));
  }
}

TEST(Dstu7624BlockDrbgTest, TablesTakeEffectAtTheNextKeyInstallation) {
  using C = TDSTU76242014<256, 256, 14>;
  auto rng = MakeScripted<C>();
  std::vector<uint8_t> sboxes(kDstuSboxes, kDstuSboxes + kDstuSboxSetBytes);
  // Reversing 256 entries keeps them a permutation, so the table passes validation yet encrypts
  // differently. The matrix stays the standard one, leaving the S-box as the only change.
  std::reverse(sboxes.begin(), sboxes.begin() + 256);  // another permutation for S0
  std::vector<uint8_t> matrix(kDstuMixMatrix, kDstuMixMatrix + kDstuMixMatrixBytes);
  EXPECT_EQ(rng->SetParam(0, sboxes.data(), 0, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(0, sboxes.data(), 1023, 0), kOutOfRange);
  EXPECT_EQ(rng->SetParam(2, matrix.data(), 0, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->SetParam(2, matrix.data(), 65, 0), kOutOfRange);
  ASSERT_EQ(rng->SetParam(2, matrix.data(), 64, 0), kOk);
  ASSERT_EQ(rng->SetParam(0, sboxes.data(), 1024, 0), kOk);
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);

  ModelDrbg<C> model;
  // The boxes are written and the flag cleared before Init, because Init installs the first key
  // and that is where changed tables must take effect.
  std::memcpy(model.cipher.cipher.sBoxes, sboxes.data(), kDstuSboxSetBytes);
  model.cipher.cipher.tablesReady = 0;
  model.Init();
  // A control on the same entropy with the default tables: differing from it proves that the
  // custom box was really used and not just accepted.
  ModelDrbg<C> standard;
  standard.Init();
  std::vector<uint8_t> out(16);
  ASSERT_EQ(rng->Generate(out.data(), 16), kOk);
  EXPECT_EQ(out, model.Generate(16));
  EXPECT_NE(out, standard.Generate(16));
  EXPECT_EQ(rng->GetStrength(), 256);
}

}  // namespace
}  // namespace lumvarin::test
