/*
 * Checks CreateRng through its status, its output pointer and the identity of the generator it
 * builds. Identifiers carry the family in the top byte (0x07 is accepted) and the generator kind
 * in the low byte. The tests follow the order of checks: null output, family, then kind and
 * processor support. Processor-dependent cases run under a ScopedCpuModel, so their results do not
 * depend on the machine.
 */
#include "crypto/rng/factory.h"

#include <gtest/gtest.h>

#include "tests/crypto/rng/rng_doubles.h"

namespace lumvarin::test {
namespace {

// A non-null marker that is only compared and must not be dereferenced. It tells an output left
// untouched from one set to null.
IRNG* const kSentinel = reinterpret_cast<IRNG*>(uintptr_t{0x1000});

TEST(CreateRngTest, NullOutputAndWrongFamilyComeFirst) {
  EXPECT_EQ(CreateRng(0x07000062, nullptr), kNullPointer);
  // Both the pointer and the family are wrong here, so the status shows that the null check comes
  // first.
  EXPECT_EQ(CreateRng(0x06000062, nullptr), kNullPointer);
  IRNG* out = kSentinel;
  EXPECT_EQ(CreateRng(0x06000361, &out), kWrongFamily);
  EXPECT_EQ(out, kSentinel) << "a wrong family leaves the output untouched";
  EXPECT_EQ(CreateRng(0x00000062, &out), kWrongFamily);
  EXPECT_EQ(out, kSentinel);
}

// Once the family matches, a refusal sets the output to null, whichever of the two statuses it
// returns. For kind 0x60 the next byte picks the hash: 0x11, 0x17, 0x18 and 0x1C are refused.
TEST(CreateRngTest, RefusedIdentifiersClearTheOutput) {
  struct Case {
    RngAlgorithmId id;
    Status status;
  } cases[] = {
      {0x0700005F, kKindNotServed}, {0x07000068, kKindNotServed}, {0x070000FF, kKindNotServed},
      {0x07000000, kKindNotServed}, {0x07000064, kNotSupported},  {0x07001066, kNotSupported},
      {0x07FF1064, kNotSupported},  {0x07001160, kKindNotServed}, {0x07001760, kKindNotServed},
      {0x07001860, kKindNotServed}, {0x07000060, kKindNotServed}, {0x07001C60, kKindNotServed},
      {0x07001165, kKindNotServed}, {0x07001765, kKindNotServed}, {0x07001865, kKindNotServed},
      {0x07000061, kKindNotServed}, {0x07000C61, kKindNotServed}, {0x0700FF61, kKindNotServed},
  };
  for (const Case& c : cases) {
    IRNG* out = kSentinel;
    EXPECT_EQ(CreateRng(c.id, &out), c.status) << std::hex << c.id;
    EXPECT_EQ(out, nullptr) << std::hex << c.id;
  }
}

// The two middle bytes do not affect the choice for kinds 0x62 and 0x63, yet GetAlgorithmId must
// return them unchanged.
TEST(CreateRngTest, TestGeneratorsKeepTheIdentifierAsPassed) {
  for (RngAlgorithmId id : {0x07000062u, 0x07FFFF62u, 0x07000063u, 0x07ABCD63u}) {
    IRNG* out = nullptr;
    ASSERT_EQ(CreateRng(id, &out), kOk) << std::hex << id;
    RngPtr rng(out);
    EXPECT_EQ(rng->GetAlgorithmId(), id);
  }
}

TEST(CreateRngTest, RdrandGeneratorOnlyWhereTheProcessorHasIt) {
  CpuModel model;
  model.rdrand = false;
  {
    ScopedCpuModel cpu(model);
    IRNG* out = kSentinel;
    EXPECT_EQ(CreateRng(0x07000067, &out), kKindNotServed);
    EXPECT_EQ(out, nullptr);
  }
  model.rdrand = true;
  {
    ScopedCpuModel cpu(model);
    IRNG* out = nullptr;
    ASSERT_EQ(CreateRng(0x07AB5567, &out), kOk);
    RngPtr rng(out);
    EXPECT_EQ(rng->GetAlgorithmId(), 0x07AB5567u);
    EXPECT_EQ(rng->GetParamCount(), 0);
    // Creation does not seed the generator, so it stays not ready until Init.
    EXPECT_EQ(rng->IsReady(), kNotInitialised);
  }
  model.has_leaves = false;  // no CPUID leaves: no RDRAND either
  {
    ScopedCpuModel cpu(model);
    IRNG* out = kSentinel;
    EXPECT_EQ(CreateRng(0x07000067, &out), kKindNotServed);
  }
}

TEST(CreateRngTest, EntropySourceFollowsTheRdseedProbeAtTheTimeOfTheCall) {
  CpuModel model;
  {
    ScopedCpuModel cpu(model);
    EXPECT_EQ(ChooseEntropySource(), EntropySourceKind::kRdseed);
  }
  model.rdseed = false;
  {
    ScopedCpuModel cpu(model);
    EXPECT_EQ(ChooseEntropySource(), EntropySourceKind::kOperatingSystem);
  }
}

}  // namespace
}  // namespace lumvarin::test
