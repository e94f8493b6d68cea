/*
 * Checks the hash-chain generator against a second implementation of its update rule, over eight
 * hash types. The typed tests give the generator and a HashChainModel the same parameters and
 * requests in the same order. Each side draws from its own ScriptedEntropy, so both must consume
 * the same number of bytes or they fall out of step. The remaining tests cover refused caller
 * seeds, a full cache and generators built by the factory, whose output cannot be predicted and is
 * only checked for change.
 */
#include "crypto/rng/hash_drbg.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "crypto/hash/dstu7564.h"
#include "crypto/hash/gost34311.h"
#include "crypto/hash/sha.h"
#include "crypto/rng/factory.h"
#include "crypto/rng/trng.h"
#include "tests/crypto/rng/rng_doubles.h"

namespace lumvarin::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The model's hash: OpenSSL for the SHA family; for GOST 34.311-95 (zero
// start vector, DSTU 4145-2002 S-box) and DSTU 7564 a fresh object of the
// hash class, whose digests are checked against answers of their own.
template <class H>
const EVP_MD* PeerDigest();
template <> const EVP_MD* PeerDigest<CSHA160>() { return EVP_sha1(); }
template <> const EVP_MD* PeerDigest<CSHA224>() { return EVP_sha224(); }
template <> const EVP_MD* PeerDigest<CSHA256>() { return EVP_sha256(); }
template <> const EVP_MD* PeerDigest<CSHA384>() { return EVP_sha384(); }
template <> const EVP_MD* PeerDigest<CSHA512>() { return EVP_sha512(); }

// False for the three types that have no PeerDigest specialisation; ModelHash then uses the hash
// class itself. A new hash type without an OpenSSL peer must be excluded here too.
template <class H>
constexpr bool kHasPeerDigest = std::is_base_of_v<CHashUnifier, H> &&
                                !std::is_same_v<H, CGOST3431195> &&
                                !std::is_same_v<H, TDSTU75642014<512, 8, 10>> &&
                                !std::is_same_v<H, TDSTU75642014<1024, 16, 14>>;

template <class H>
Bytes ModelHash(const Bytes& x) {
  // The branch must be resolved at compile time: PeerDigest has no general definition, so
  // instantiating this call for an excluded hash would fail to link.
  if constexpr (kHasPeerDigest<H>) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(x.data(), x.size(), out.data(), &len, PeerDigest<H>(), nullptr);
    out.resize(len);
    return out;
  } else {
    auto h = std::make_unique<H>();
    static_cast<void>(h->Reset());
    h->Update(x.data(), x.size());
    static_cast<void>(h->Final(0, 0));
    Bytes out(H::kDigestSize);
    h->GetDigest(out.data(), out.size());
    return out;
  }
}

// The hash-chain generator written out from its update rule, hashing with
// OpenSSL and drawing from its own copy of the scripted entropy stream.
template <class H>
class HashChainModel {
 public:
  static constexpr uint32_t D = H::kDigestSize;
  static constexpr uint32_t s = HashDrbgEntropyBytes(D);

  Bytes Hash(const Bytes& x) const { return ModelHash<H>(x); }
  // Replaces V with H(V || 00 || d) and, when d is not empty, hashes once more as H(V || 01 || d)
  // over the new V. Empty data therefore still advances V by one hash.
  void Rule(const Bytes& d) {
    V = Hash(Cat({V, {0x00}, d}));
    if (!d.empty()) V = Hash(Cat({V, {0x01}, d}));
  }
  Bytes Draw(uint32_t n) {
    Bytes e(n);
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a
    // function returning void.
    EXPECT_EQ(entropy.Get(e.data(), n), kOk);
    return e;
  }
  // V is not reset first, so a second Init builds on the state the first one left. The fresh
  // entropy goes into both hashes of the rule.
  void Init() { Rule(Cat({Draw(s), personalization})); }
  // Not the same as Rule(entropy || additional): the entropy enters only the first hash, and the
  // second covers the additional input alone and is skipped when there is none.
  void Reseed() {
    V = Hash(Cat({V, {0x00}, Draw(s), additional}));
    if (!additional.empty()) V = Hash(Cat({V, {0x01}, additional}));
  }
  // A request of whole blocks on an empty cache: the blocks in order.
  Bytes Generate(uint32_t blocks, bool reseed = false) {
    if (reseed) Reseed();
    if (!additional.empty()) Rule(additional);
    Bytes out;
    for (uint32_t i = 0; i < blocks; ++i) {
      V = Hash(V);
      out.insert(out.end(), V.begin(), V.end());
    }
    // The closing update runs even with no additional input, when it is the single hash H(V ||
    // 00). Leaving it out would make the next request start from the last block that was output.
    Rule(additional);
    return out;
  }

  // The starting value before any Init is D bytes of 0x01, which CallerSeedIsRefused also checks
  // on the generator.
  Bytes V = Bytes(D, 0x01);
  Bytes personalization, additional;
  ScriptedEntropy entropy;
};

template <class H>
using ScriptedHashRng = TRNG<TGOST3431095_DRBG<4096, H, ScriptedEntropy>>;

// The identifier is only a label here: the same one is passed for each H, and the template
// argument chooses the hash.
template <class H>
GeneratorPtr<ScriptedHashRng<H>> MakeScripted() {
  return GeneratorPtr<ScriptedHashRng<H>>(new ScriptedHashRng<H>(0x07001460));
}

template <class H>
class HashChainTest : public ::testing::Test {};
using GeneratorHashes =
    ::testing::Types<CGOST3431195, CSHA160, CSHA224, CSHA256, CSHA384, CSHA512,
                     TDSTU75642014<512, 8, 10>, TDSTU75642014<1024, 16, 14>>;
TYPED_TEST_SUITE(HashChainTest, GeneratorHashes);

TYPED_TEST(HashChainTest, OutputFollowsTheUpdateRule) {
  using Model = HashChainModel<TypeParam>;
  constexpr uint32_t D = Model::D;
  auto rng = MakeScripted<TypeParam>();
  Model model;
  const Bytes personalization = {1, 2, 3, 4, 5};
  ASSERT_EQ(rng->SetParam(kRngParamPersonalization, personalization.data(), 5, 0), kOk);
  model.personalization = personalization;
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  model.Init();
  // The first fill brings 1024 bytes into the pool and instantiation takes s of them, once.
  EXPECT_EQ(rng->Generator().Entropy().PoolCount(), 1024 - Model::s);

  Bytes out(3 * D);
  // Requests in this test are whole multiples of D, so the cache ends up empty and the model need
  // not track leftover bytes.
  ASSERT_EQ(rng->Generate(out.data(), 3 * D), kOk);
  EXPECT_EQ(out, model.Generate(3));

  const Bytes additional = {9, 8, 7};
  ASSERT_EQ(rng->SetParam(kRngParamAdditionalInput, additional.data(), 3, 0), kOk);
  model.additional = additional;
  ASSERT_EQ(rng->Generate(out.data(), 2 * D), kOk);
  // The request wrote only the first 2 * D bytes; the tail still holds output of the previous
  // request and is cut off before comparing.
  out.resize(2 * D);
  EXPECT_EQ(out, model.Generate(2));

  // A second instantiation continues from the V the first left.
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  // The personalisation set before the first Init is still in force and is mixed in again with the
  // next s bytes of entropy.
  model.Init();
  EXPECT_EQ(Bytes(rng->Generator().StateV(), rng->Generator().StateV() + D), model.V);

  // An empty additional input switches the update before each chunk off.
  ASSERT_EQ(rng->SetParam(kRngParamAdditionalInput, additional.data(), 0, 0), kOk);
  model.additional.clear();
  ASSERT_EQ(rng->Generate(out.data(), D), kOk);
  out.resize(D);
  EXPECT_EQ(out, model.Generate(1));
}

// Each request of D bytes is one chunk, so the counter moves once per request. Intervals 0 and 1
// both reseed before each chunk. With interval 3 the counter goes 1, 2, 3, and requests 2 and 5
// (counted from 0) reseed.
TYPED_TEST(HashChainTest, ReseedIntervalCountsChunks) {
  using Model = HashChainModel<TypeParam>;
  constexpr uint32_t D = Model::D;
  for (uint64_t interval : {uint64_t{0}, uint64_t{1}, uint64_t{3}}) {
    auto rng = MakeScripted<TypeParam>();
    Model model;
    const Bytes value = CountParam(interval);
    const Bytes additional = {0xAA, 0xBB};
    ASSERT_EQ(rng->SetParam(kRngParamReseedInterval, value.data(), 8, 0), kOk);
    ASSERT_EQ(rng->SetParam(kRngParamAdditionalInput, additional.data(), 2, 0), kOk);
    model.additional = additional;
    ASSERT_EQ(rng->Init(nullptr, 0), kOk);
    model.Init();
    uint64_t counter = 1;
    for (int request = 0; request < 6; ++request) {
      const bool due = !(counter != 0 && counter < interval);
      // The chunk that reseeds leaves the counter at 1, the same value as after Init.
      counter = due ? 1 : counter + 1;
      Bytes out(D);
      ASSERT_EQ(rng->Generate(out.data(), D), kOk);
      EXPECT_EQ(out, model.Generate(1, due)) << "interval " << interval << " request " << request;
    }
  }
}

// With interval 1 the first request already needs a reseed. The pool is emptied and the next fill
// made to fail, so the reseed cannot get its entropy.
TYPED_TEST(HashChainTest, FailedReseedServesNothingAndStaysDue) {
  using Model = HashChainModel<TypeParam>;
  constexpr uint32_t D = Model::D;
  auto rng = MakeScripted<TypeParam>();
  Model model;
  const Bytes one = CountParam(1);
  ASSERT_EQ(rng->SetParam(kRngParamReseedInterval, one.data(), 8, 0), kOk);
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  model.Init();
  auto& gen = rng->Generator();
  // The model discards as many pool bytes as the generator is about to lose, which must be read
  // before the generator's pool is drained.
  model.Draw(gen.Entropy().PoolCount());
  Bytes rest(gen.Entropy().PoolCount());
  ASSERT_EQ(gen.Entropy().Get(rest.data(), static_cast<uint32_t>(rest.size())), kOk);
  gen.Entropy().fail_on_fill = gen.Entropy().fills + 1;
  const Bytes v(gen.StateV(), gen.StateV() + D);

  Bytes out(D, 0xAA);
  EXPECT_EQ(rng->Generate(out.data(), D), kEntropyFailed);
  EXPECT_EQ(out, Bytes(D, 0xAA));
  EXPECT_EQ(Bytes(gen.StateV(), gen.StateV() + D), v);
  EXPECT_EQ(gen.ReseedCounter(), 1u) << "still due";

  // The model's entropy goes through the same failed fill, so both copies have the same history
  // when the retry below draws again.
  model.entropy.fail_on_fill = model.entropy.fills + 1;
  uint8_t probe;
  EXPECT_EQ(model.entropy.Get(&probe, 1), kEntropyFailed);
  ASSERT_EQ(rng->Generate(out.data(), D), kOk);
  EXPECT_EQ(out, model.Generate(1, true));
}

// Index 1 tells lengths apart: D bytes give kWrongFamily, D + 1 give kValueNotAcceptable. Counts
// at indexes 5 and 6 take 8 bytes; the largest accepted values are 2^48 and 65536, and index 6
// also refuses 0.
TYPED_TEST(HashChainTest, ParameterStatuses) {
  constexpr uint32_t D = TypeParam::kDigestSize;
  auto rng = MakeScripted<TypeParam>();
  const Bytes big(D + 1, 0);
  struct Case {
    uint32_t index;
    Bytes data;
    Status status;
  } cases[] = {
      {0, Bytes(4), kValueNotAcceptable},
      {1, Bytes(D), kWrongFamily},
      {1, big, kValueNotAcceptable},
      {2, Bytes(4), kValueNotAcceptable},
      {3, Bytes(1000), kOk},
      {4, Bytes(0), kOk},
      {5, CountParam(uint64_t{1} << 48), kOk},
      {5, CountParam((uint64_t{1} << 48) + 1), kValueNotAcceptable},
      {5, Bytes(7), kOutOfRange},
      {6, CountParam(65536), kOk},
      {6, CountParam(65537), kValueNotAcceptable},
      {6, CountParam(uint64_t{1} << 32), kValueNotAcceptable},
      {6, CountParam(0), kValueNotAcceptable},
  };
  // data() of an empty vector may be null, which SetParam answers with kNullPointer. A real
  // address lets the empty value at index 4 be tested as a value.
  const uint8_t dummy = 0;
  for (const Case& c : cases) {
    const uint8_t* data = c.data.empty() ? &dummy : c.data.data();
    EXPECT_EQ(rng->SetParam(c.index, data, static_cast<uint32_t>(c.data.size()), 0), c.status)
        << "index " << c.index << " length " << c.data.size();
  }
  // Accepted values set the bit of their index, the empty one at index 4 included. The later
  // refusals at indexes 5 and 6 leave those bits set.
  EXPECT_EQ(rng->Flags(), (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6));
  EXPECT_EQ(rng->SetParam(3, nullptr, 0, 0), kNullPointer);
  EXPECT_EQ(rng->GetStrength(), static_cast<int>(8 * D));
  EXPECT_EQ(rng->GetParamCount(), 7);
}

TEST(HashChainInitTest, CallerSeedIsRefused) {
  auto rng = MakeScripted<CSHA256>();
  const uint8_t seed[4] = {};
  // A non-null seed is refused even with length 0, so the pointer alone decides. The refusal
  // leaves V at its starting value, and a later Init without a seed succeeds.
  EXPECT_EQ(rng->Init(seed, 0), kNotInitialised);
  EXPECT_EQ(rng->Init(seed, 4), kNotInitialised);
  EXPECT_EQ(rng->IsReady(), kNotInitialised);
  EXPECT_EQ(Bytes(rng->Generator().StateV(), rng->Generator().StateV() + 32), Bytes(32, 0x01));
  EXPECT_EQ(rng->Init(nullptr, 0), kOk);
  EXPECT_EQ(rng->IsReady(), kOk);
}

// ProduceBlock is called directly, without Init, so both sides start from the 0x01 bytes. After
// 4088 bytes only 8 of the next 28 fit; the block after that adds nothing, yet V must move on both
// times.
TEST(HashChainProduceTest, ShortRoomTakesThePrefixAndVStillAdvances) {
  using Gen = TGOST3431095_DRBG<4096, CSHA224, ScriptedEntropy>;
  std::unique_ptr<Gen> gen(new Gen);
  HashChainModel<CSHA224> model;
  for (int i = 0; i < 146; ++i) {  // 146 * 28 = 4088 bytes
    ASSERT_EQ(gen->ProduceBlock(), kOk);
    model.V = model.Hash(model.V);
  }
  ASSERT_EQ(gen->FillCount(), 4088u);
  ASSERT_EQ(gen->ProduceBlock(), kOk);
  model.V = model.Hash(model.V);
  EXPECT_EQ(gen->FillCount(), 4096u);
  EXPECT_EQ(Bytes(gen->CacheBytes() + 4088, gen->CacheBytes() + 4096),
            Bytes(model.V.begin(), model.V.begin() + 8));
  ASSERT_EQ(gen->ProduceBlock(), kOk);
  model.V = model.Hash(model.V);
  EXPECT_EQ(gen->FillCount(), 4096u);
  EXPECT_EQ(Bytes(gen->StateV(), gen->StateV() + 28), model.V);
}

TEST(HashChainFactoryTest, ShaGeneratorsAreBuiltForBothKinds) {
  struct Case {
    uint8_t hash;
    int strength;
  } cases[] = {{0x10, 256}, {0x12, 160}, {0x13, 224}, {0x14, 256}, {0x15, 384},
               {0x16, 512}, {0x19, 256}, {0x1A, 512}, {0x1B, 512}};
  // Runs each hash code under both generator kinds. Strength is in bits and equals the digest
  // length, as in 0x13 with 224.
  for (uint8_t kind : {uint8_t{0x60}, uint8_t{0x65}}) {
    for (const Case& c : cases) {
      const RngAlgorithmId id = MakeRngId(kind, c.hash);
      IRNG* raw = nullptr;
      ASSERT_EQ(CreateRng(id, &raw), kOk) << std::hex << id;
      RngPtr rng(raw);
      EXPECT_EQ(rng->GetAlgorithmId(), id);
      EXPECT_EQ(rng->GetStrength(), c.strength);
      ASSERT_EQ(rng->Init(nullptr, 0), kOk);
      uint8_t a[40], b[40];
      ASSERT_EQ(rng->Generate(a, 40), kOk);
      ASSERT_EQ(rng->Generate(b, 40), kOk);
      // These generators use real entropy, so there is no expected output; the test only requires
      // that two requests in a row differ.
      EXPECT_NE(Bytes(a, a + 40), Bytes(b, b + 40));
    }
  }
}

}  // namespace
}  // namespace lumvarin::test
