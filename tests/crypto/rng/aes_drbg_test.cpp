/*
 * Checks which generator type the factories build for a described processor and that the result
 * runs. Tests of that choice install a CpuModel through ScopedCpuModel before asking for a
 * generator, because cores and CPUID flags decide the lane count and the entropy source. Both are
 * template arguments of the generator, so IsBlockDrbgOver reads them back from the object's
 * dynamic type. Objects are given up through RngPtr or an explicit Release.
 */
#include "crypto/rng/aes_drbg.h"

#include <gtest/gtest.h>

#include "crypto/rng/dstu4145_drbg.h"
#include "crypto/rng/entropy.h"
#include "crypto/rng/factory.h"
#include "crypto/rng/trng.h"
#include "tests/crypto/rng/rng_doubles.h"

namespace lumvarin::test {
namespace {

// The match is exact: another cipher, lane count or entropy source makes a different type, and the
// cast yields null.
template <class C, class E = CRdSeedRandomize>
bool IsBlockDrbgOver(IRNG* rng) {
  return dynamic_cast<TRNG<TDSTU41452002_DRBG<4096, T_ECB<C>, E>>*>(rng) != nullptr;
}

// Buckets 1, 2, 4 and 8 are limited by 1 << max_log2: bucket 8 with cap 2 gives 4 lanes, while cap
// 4 still gives 8. The other buckets here (0, 3 and -1) give one lane; 3 is not rounded down to 2.
TEST(AesNiLanesTest, CoreBucketAndCapChooseTheLaneCount) {
  struct Case {
    int bucket;
    unsigned max_log2;
    unsigned lanes;
  } cases[] = {
      {8, 3, 8}, {8, 4, 8}, {8, 2, 4}, {8, 1, 2}, {8, 0, 1}, {4, 3, 4}, {4, 2, 4},
      {4, 1, 2}, {2, 2, 2}, {2, 0, 1}, {1, 3, 1}, {0, 3, 1}, {3, 3, 1}, {-1, 3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AesNiLanes(c.bucket, c.max_log2), c.lanes) << c.bucket << " " << c.max_log2;
  }
}

TEST(CreateAesDrbgTest, FactoryTakesAtMostFourLanesFromTheCoreBucket) {
  struct Case {
    bool has_leaves;
    bool multi_core;
    uint32_t cores;
    unsigned lanes;
  } cases[] = {
      {true, true, 16, 4}, {true, true, 8, 4}, {true, true, 4, 4}, {true, true, 2, 2},
      {true, true, 1, 1},  {true, false, 8, 1}, {false, true, 8, 1},
  };
  for (const Case& c : cases) {
    CpuModel model;
    model.has_leaves = c.has_leaves;
    model.multi_core = c.multi_core;
    model.cores = c.cores;
    // Must be in place before CreateRng, since the expected lanes and entropy source follow from
    // this model.
    ScopedCpuModel cpu(model);
    for (RngAlgorithmId id : {0x07000461u, 0x07000561u, 0x07000661u}) {
      IRNG* raw = nullptr;
      ASSERT_EQ(CreateRng(id, &raw), kOk);
      RngPtr rng(raw);
      EXPECT_EQ(rng->GetAlgorithmId(), id);
      EXPECT_EQ(rng->GetStrength(), 128 + 64 * static_cast<int>(RngVariantOf(id) - kDrbgAes128));
      // Without CPUID leaves the model has no RDSEED either.
      const bool rdseed = c.has_leaves;
      // The lane count is a template argument, so the table's runtime value is mapped to one of
      // three constant tags below; only the tag's type is used.
      auto is = [&](auto lanes_tag) {
        constexpr int L = decltype(lanes_tag)::value;
        switch (RngVariantOf(id)) {
          case kDrbgAes128:
            return rdseed ? IsBlockDrbgOver<TAes128NI<L>>(raw)
                          : IsBlockDrbgOver<TAes128NI<L>, COSRandomize>(raw);
          case kDrbgAes192:
            return rdseed ? IsBlockDrbgOver<TAes192NI<L>>(raw)
                          : IsBlockDrbgOver<TAes192NI<L>, COSRandomize>(raw);
          default:
            return rdseed ? IsBlockDrbgOver<TAes256NI<L>>(raw)
                          : IsBlockDrbgOver<TAes256NI<L>, COSRandomize>(raw);
        }
      };
      const bool matched = c.lanes == 4   ? is(std::integral_constant<int, 4>{})
                           : c.lanes == 2 ? is(std::integral_constant<int, 2>{})
                                          : is(std::integral_constant<int, 1>{});
      EXPECT_TRUE(matched) << std::hex << id << std::dec << " cores " << c.cores << " expected "
                           << c.lanes << " lanes";
    }
  }
}

TEST(CreateAesDrbgTest, DirectCallsHonourTheCapAndRefuseOtherIdentifiers) {
  CpuModel model;
  model.cores = 8;
  ScopedCpuModel cpu(model);
  IRNG* raw = nullptr;
  ASSERT_TRUE(CreateAesNiDrbg<CRdSeedRandomize>(0x07000461, 3, &raw));
  EXPECT_TRUE(IsBlockDrbgOver<TAes128NI<8>>(raw));
  static_cast<void>(raw->Release());

  // Cap 0 allows 1 << 0 = 1 lane, even though the model still has 8 cores.
  ASSERT_EQ(CreateAesDrbg<COSRandomize>(0x07000661, 0, &raw), kOk);
  EXPECT_TRUE((IsBlockDrbgOver<TAes256NI<1>, COSRandomize>(raw)));
  static_cast<void>(raw->Release());

  // A non-null marker that is never dereferenced: finding null afterwards proves that the refusing
  // call itself cleared the output pointer.
  IRNG* const sentinel = reinterpret_cast<IRNG*>(uintptr_t{0x1000});
  raw = sentinel;
  EXPECT_FALSE(CreateAesNiDrbg<COSRandomize>(0x07000361, 2, &raw));
  EXPECT_EQ(raw, nullptr);
  raw = sentinel;
  EXPECT_EQ(CreateAesDrbg<COSRandomize>(0x07000361, 2, &raw), kNotServed);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(CreateAesDrbg<COSRandomize>(0x07000460, 2, &raw), kKindNotServed);
  EXPECT_EQ(raw, nullptr);
}

TEST(CreateRngBlockTest, EveryCipherCodeGivesAWorkingGenerator) {
  struct Case {
    uint8_t code;
    int strength;
  } cases[] = {{1, 64},  {2, 64},  {3, 256}, {4, 128}, {5, 192}, {6, 256},
               {7, 128}, {8, 256}, {9, 256}, {10, 512}, {11, 512}};
  for (bool rdseed : {true, false}) {
    CpuModel model;
    model.rdseed = rdseed && HasRdseed();  // the source must also work here
    ScopedCpuModel cpu(model);
    for (const Case& c : cases) {
      // The extra 0x55 in bits 16 to 23 must not change the cipher chosen, yet must come back
      // unchanged from GetAlgorithmId.
      const RngAlgorithmId id = MakeRngId(kRngDstu4145, c.code) | 0x00550000;
      IRNG* raw = nullptr;
      ASSERT_EQ(CreateRng(id, &raw), kOk) << int{c.code};
      RngPtr rng(raw);
      EXPECT_EQ(rng->GetAlgorithmId(), id);
      EXPECT_EQ(rng->GetStrength(), c.strength) << int{c.code};
      ASSERT_EQ(rng->Init(nullptr, 0), kOk) << int{c.code};
      uint8_t a[24], b[24];
      ASSERT_EQ(rng->Generate(a, 24), kOk);
      ASSERT_EQ(rng->Generate(b, 24), kOk);
      EXPECT_NE(std::memcmp(a, b, 24), 0) << int{c.code};
    }
  }
}

TEST(CreateRngBlockTest, DesVariantsInstallKeysUnchecked) {
  // A weak, even-parity DES key is installed as it stands.
  const uint8_t weak[16] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                            0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  const uint8_t even[8] = {0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E};
  for (RngAlgorithmId id : {0x07000161u, 0x07000261u}) {
    IRNG* raw = nullptr;
    ASSERT_EQ(CreateRng(id, &raw), kOk);
    RngPtr rng(raw);
    EXPECT_EQ(rng->SetParam(1, weak, id == 0x07000161u ? 8 : 16, 0), kOk);
    // Eight bytes are accepted for the second identifier too, so a key shorter than its 16 bytes
    // is no error; 17 bytes exceed both ciphers.
    EXPECT_EQ(rng->SetParam(1, even, 8, 0), kOk);
    EXPECT_EQ(rng->SetParam(1, weak, 17, 0), kValueNotAcceptable);
    EXPECT_EQ(rng->SetParam(0, weak, 8, 0), kValueNotAcceptable);
    EXPECT_EQ(rng->SetParam(2, weak, 8, 0), kValueNotAcceptable);
  }
}

}  // namespace
}  // namespace lumvarin::test
