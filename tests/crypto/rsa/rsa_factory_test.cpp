// The RSA factory: check order, size rounding, the class a thread mode
// selects, the system parameters; and the public-exponent parameter of the
// private keys.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>

#include "crypto/mp/large_num.h"
#include "crypto/rsa/rsa_factory.h"
#include "crypto/rsa/rsa_keys.h"
#include "crypto/sig/factory.h"
#include "tests/crypto/rsa/rsa_test_util.h"

namespace lumvarin::test {
namespace {

// A size between two supported ones goes to the next larger, also across the wide gaps: 4097 gives
// 7168 and 8193 gives 15360. Zero gives the smallest size, and anything above 16384 gives 0, which
// stands for no size.
TEST(RsaFactoryTest, RoundsRequestedSizesUpToASupportedSize) {
  struct Case {
    uint32_t bits, size;
  };
  const Case cases[] = {{0, 512},      {1, 512},      {512, 512},     {513, 1024},   {1000, 1024},
                        {1536, 1536},  {2049, 3072},  {4097, 7168},   {7169, 7680},  {7681, 8192},
                        {8193, 15360}, {15361, 16384}, {16384, 16384}, {16385, 0},    {0xFFFFFFFFu, 0}};
  for (const Case& c : cases) EXPECT_EQ(RoundUpRsaKeySize(c.bits), c.size) << c.bits;
}

// Rows with two faults fix the order of the checks: scheme, then size, then mode. For example
// 20000 bits with mode 9 must report the size, and an unserved scheme with both of those faults
// must report the scheme.
TEST(RsaFactoryTest, ChecksInOrderAndReportsTheFirstFault) {
  struct Case {
    uint32_t id;
    int bits, mode;
    Status status;
    int keyBits;  // of the object made, 0 for none
  };
  const Case cases[] = {
      {kAlgRsa1, 0, 0, kOk, 512},
      {kAlgRsa1, 1, 1, kOk, 512},
      {kAlgRsa2, 512, 2, kOk, 512},
      {kAlgRsa2, 1000, 3, kOk, 1024},
      {kAlgRsa1, 7169, 4, kOk, 7680},
      {kAlgRsa1, 2049, 0, kOk, 3072},
      {0x04000029, 2048, 0, kNotServed, 0},
      {0x04000029, 16385, 9, kNotServed, 0},  // the scheme first
      {0x04000026, 512, 0, kNotServed, 0},
      {kAlgRsa1, 16385, 0, kSizeNotSupported, 0},
      {kAlgRsa1, -1, 0, kSizeNotSupported, 0},
      {kAlgRsa1, 20000, 9, kSizeNotSupported, 0},  // the size before the mode
      {kAlgRsa2, 2048, 5, kNotServed, 0},
      {kAlgRsa2, 2048, -1, kNotServed, 0},
  };
  for (const Case& c : cases) {
    // The pointer starts out non-null, holding its own address, so a factory that returned an
    // error without writing the output would be noticed below.
    IDSPrivateKey* raw = reinterpret_cast<IDSPrivateKey*>(&raw);  // must be cleared
    const Status st = CreateIFSigner(c.id, TestGenerator(), c.bits, 0, c.mode, &raw);
    PrivateKey key(raw);
    EXPECT_EQ(st, c.status) << std::hex << c.id << std::dec << " " << c.bits << " " << c.mode;
    if (c.keyBits == 0) {
      EXPECT_EQ(raw, nullptr);
      // If a failing call had left the made-up address in raw, the owner would try to free it.
      // Giving up ownership turns that into a failed expectation instead of a crash.
      key.release();
    } else {
      ASSERT_NE(raw, nullptr);
      EXPECT_EQ(key->GetKeyBits(), c.keyBits);
    }
  }
  // With no place for the result the call reports the null pointer, although the scheme, size and
  // mode are all acceptable.
  EXPECT_EQ(CreateIFSigner(kAlgRsa1, nullptr, 512, 0, 0, nullptr), kNullPointer);
}

// The family factory passes ids on by their bytes: a different top byte (0x03) is the wrong
// family, while a low byte of 0x29 is in the family but not served. A signer can be made without a
// generator; PrepareSign then refuses.
TEST(RsaFactoryTest, SignatureFactoryServesTheRsaSubFamily) {
  IDSPrivateKey* raw = nullptr;
  ASSERT_EQ(CreateSigner(0x0400BB28, nullptr, 2048, 1, 0, &raw), kOk);
  PrivateKey key(raw);
  EXPECT_EQ(key->GetAlgorithmId(), 0x0400BB28u);  // byte 1 kept as passed
  EXPECT_EQ(key->GetKeyBits(), 2048);
  EXPECT_EQ(key->PrepareSign(), kNotInitialised);  // no generator
  EXPECT_EQ(key->GetPreSignature(), nullptr);
  // raw still holds the address of the first signer here, but key owns that object, so clearing
  // raw on failure loses nothing.
  EXPECT_EQ(CreateSigner(0x04000029, nullptr, 2048, 0, 0, &raw), kNotServed);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(CreateSigner(0x03000027, nullptr, 2048, 0, 0, &raw), kWrongFamily);
}

// The class is found by dynamic_cast, since the factory returns only the interface. Modes 0 and 1
// share the serial numbers, mode 2 has its own type, and modes 3 and 4 share the third.
TEST(RsaFactoryTest, ThreadModeSelectsTheArithmeticVariant) {
  for (uint32_t id : {kAlgRsa1, kAlgRsa2}) {
    for (int mode = 0; mode <= 4; ++mode) {
      PrivateKey key = MakeRsaKey(id, 2048, mode);
      ASSERT_NE(key, nullptr);
      IDSPrivateKey* k = key.get();
      // RSA1 and RSA2 signers are separate templates, so each arithmetic type is tried under both.
      // The rsa1 test further down then tells the schemes apart whatever the arithmetic.
      const bool serial = dynamic_cast<TRSA1Signer<2048, TLargeNum<2048>>*>(k) != nullptr ||
                          dynamic_cast<TRSA2Signer<2048, TLargeNum<2048>>*>(k) != nullptr;
      const bool two = dynamic_cast<TRSA1Signer<2048, TLargeNum2x<2048>>*>(k) != nullptr ||
                       dynamic_cast<TRSA2Signer<2048, TLargeNum2x<2048>>*>(k) != nullptr;
      const bool loops = dynamic_cast<TRSA1Signer<2048, TLargeNumMx<2048>>*>(k) != nullptr ||
                         dynamic_cast<TRSA2Signer<2048, TLargeNumMx<2048>>*>(k) != nullptr;
      EXPECT_EQ(serial, mode <= 1) << mode;
      EXPECT_EQ(two, mode == 2) << mode;
      EXPECT_EQ(loops, mode >= 3) << mode;
      const bool rsa1 = dynamic_cast<TRSA1Signer<2048, TLargeNum<2048>>*>(k) != nullptr ||
                        dynamic_cast<TRSA1Signer<2048, TLargeNum2x<2048>>*>(k) != nullptr ||
                        dynamic_cast<TRSA1Signer<2048, TLargeNumMx<2048>>*>(k) != nullptr;
      EXPECT_EQ(rsa1, id == kAlgRsa1);
    }
  }
}

// Gives null when the object is of another class. The callers below use the result without a test,
// so they must choose the class that fits the mode first.
template <class Signer>
const Signer* As(const PrivateKey& key) {
  return dynamic_cast<const Signer*>(key.get());
}

// Modes that share a class (0 with 1, 3 with 4) can be told apart only by the mode stored in the
// parameters, so that value is read back for each. A new object starts with public exponent 3.
TEST(RsaFactoryTest, ParametersKeepTheModeAndAreSharedByEveryObject) {
  for (int mode = 0; mode <= 4; ++mode) {
    PrivateKey key = MakeRsaKey(kAlgRsa1, 1024, mode);
    const IIFSystemParams<1024>* params = nullptr;
    if (mode <= 1) params = &As<TRSA1Signer<1024, TLargeNum<1024>>>(key)->Params();
    if (mode == 2) params = &As<TRSA1Signer<1024, TLargeNum2x<1024>>>(key)->Params();
    if (mode >= 3) params = &As<TRSA1Signer<1024, TLargeNumMx<1024>>>(key)->Params();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->GetThreadMode(), mode);
    EXPECT_EQ(params->GetBits(), 1024u);
    EXPECT_EQ(params->GetPublicExponent(), 3u);
  }
  // One parameter object for a key, its public keys and its copies; it goes
  // with the last of them, in any order.
  PrivateKey key = MakeRsaKey(kAlgRsa2, 512, 0);
  using Signer = TRSA2Signer<512, TLargeNum<512>>;
  // A weak pointer does not add to the count, so the numbers below are those of the real owners: 1
  // for the key alone, then 3 with its public key and its copy.
  std::weak_ptr<IIFSystemParams<512>> watch = As<Signer>(key)->SharedParams();
  EXPECT_EQ(watch.use_count(), 1);
  IDSPublicKey* pub = nullptr;
  ASSERT_EQ(key->CreatePublicKey(&pub), kOk);
  IDSPrivateKey* copy = nullptr;
  ASSERT_EQ(key->Clone(&copy), kOk);
  EXPECT_EQ(watch.use_count(), 3);
  // The original goes first, which shows that the public key and the copy hold shares of their own
  // and do not reach the parameters through it.
  key.reset();
  EXPECT_EQ(watch.use_count(), 2);
  // pub and copy are bare pointers here, so each must be released by hand; the parameters have to
  // survive the first release and go with the second.
  EXPECT_EQ(pub->Release(), kOk);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(copy->Release(), kOk);
  EXPECT_TRUE(watch.expired());
}

TEST(RsaFactoryTest, ParallelModesEnableNestedRegions) {
  // Mode 0 leaves the setting alone; the parallel modes switch nesting on.
  omp_set_max_active_levels(1);
  PrivateKey serial = MakeRsaKey(kAlgRsa1, 512, 0);
  EXPECT_EQ(omp_get_max_active_levels(), 1);
  for (int mode = 1; mode <= 4; ++mode) {
    // The level is put back to 1 before each mode. Without that, the rise caused by mode 1 would
    // still be in force and modes 2 to 4 would pass without doing anything.
    omp_set_max_active_levels(1);
    PrivateKey key = MakeRsaKey(kAlgRsa1, 512, mode);
    EXPECT_GT(omp_get_max_active_levels(), 1) << mode;
  }
}

// ---------------------------------------------------------------------------
// The public-exponent parameter.

uint32_t ReadExponent(const IDSPrivateKey& key) {
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  uint32_t len = 4;
  EXPECT_EQ(key.GetParam(0, out, &len, 0), kOk);
  EXPECT_EQ(len, 4u);
  return static_cast<uint32_t>(out[0]) | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
}

TEST(RsaParamTest, GetParamTable) {
  for (uint32_t id : {kAlgRsa1, kAlgRsa2}) {
    PrivateKey key = MakeRsaKey(id, 512);
    EXPECT_EQ(key->GetParamCount(), 1);
    uint8_t out[100];
    std::memset(out, 0xEE, sizeof out);
    uint32_t len = 4;
    ASSERT_EQ(key->GetParam(0, out, &len, 0), kOk);
    // Five bytes are compared although four are written: the fifth must still be the fill value.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{3, 0, 0, 0, 0xEE}));
    len = 100;
    // A larger capacity is accepted and the length comes back as the four bytes written; the last
    // argument, 7 here, makes no difference.
    EXPECT_EQ(key->GetParam(0, out, &len, 7), kOk);
    EXPECT_EQ(len, 4u);
    len = 3;
    // The two schemes report a short buffer with different codes, and the length is left as it
    // was.
    EXPECT_EQ(key->GetParam(0, out, &len, 0), id == kAlgRsa1 ? kValueNotAcceptable : kOutOfRange);
    EXPECT_EQ(len, 3u);
    // len is still 3, too short, so this also shows that the index is tested before the length.
    EXPECT_EQ(key->GetParam(1, out, &len, 0), kParamNotSupported);
    // Missing outputs are refused, never written through.
    EXPECT_EQ(key->GetParam(0, nullptr, &len, 0), kNullPointer);
    EXPECT_EQ(key->GetParam(0, out, nullptr, 0), kNullPointer);
  }
}

// Zero and a fixed set of exponents are accepted; being odd or prime is not enough, as 7 and 65539
// show. The status for a refused value depends on the scheme.
TEST(RsaParamTest, SetParamTable) {
  struct Case {
    uint32_t value;
    bool allowed;
  };
  const Case cases[] = {{0, true},   {3, true},   {5, true},     {17, true},    {31, true},  {47, true},
                        {257, true}, {65537, true}, {1, false},  {7, false},    {65539, false},
                        {0x80000003, false}, {0xFFFFFFFF, false}};
  for (uint32_t id : {kAlgRsa1, kAlgRsa2}) {
    const Status refused = id == kAlgRsa1 ? kValueNotAcceptable : kRsaRejected;
    PrivateKey key = MakeRsaKey(id, 1024);
    uint32_t current = 3;
    for (const Case& c : cases) {
      // The parameter travels as four little-endian bytes: 257 is 0x0101 and becomes 1, 1, 0, 0.
      const uint8_t v[4] = {static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8),
                            static_cast<uint8_t>(c.value >> 16), static_cast<uint8_t>(c.value >> 24)};
      EXPECT_EQ(key->SetParam(0, v, 4, 0), c.allowed ? kOk : refused) << c.value;
      // current follows the last accepted value only, so each refused row also checks that the
      // exponent set before it is still in place. From the row after 65537 on, that value must
      // remain.
      if (c.allowed) current = c.value;
      EXPECT_EQ(ReadExponent(*key), current) << c.value;
    }
    const uint8_t e65537[4] = {1, 0, 1, 0};
    EXPECT_EQ(key->SetParam(1, nullptr, 4, 0), kParamNotSupported);  // the index first
    EXPECT_EQ(key->SetParam(0, nullptr, 4, 0), kNullPointer);
    // Fewer than four bytes are never read past.
    EXPECT_EQ(key->SetParam(0, e65537, 3, 0), kOutOfRange);
    EXPECT_EQ(key->SetParam(0, e65537, 0, 0), kOutOfRange);
    EXPECT_EQ(ReadExponent(*key), current);
    // Index 0 is known but cannot be generated, index 2 is unknown, and the two get different
    // codes.
    EXPECT_EQ(key->GenerateParam(0), kNotSupported);
    EXPECT_EQ(key->GenerateParam(2), kParamNotSupported);
  }
}

// The exponent is kept both as a word and in register 8, and SetParam has to change the two
// together. 65537 is set first so that the later zero has something to clear.
TEST(RsaParamTest, SetParamWritesTheExponentRegisterToo) {
  PrivateKey key = MakeRsaKey(kAlgRsa1, 512);
  using Signer = TRSA1Signer<512, TLargeNum<512>>;
  const auto* signer = As<Signer>(key);
  const uint8_t e[4] = {1, 0, 1, 0};
  ASSERT_EQ(key->SetParam(0, e, 4, 0), kOk);
  EXPECT_EQ(signer->Register(8).words[0], 65537u);
  const uint8_t zero[4] = {};
  ASSERT_EQ(key->SetParam(0, zero, 4, 0), kOk);
  EXPECT_TRUE(IsZero(signer->Register(8).Single()));
  EXPECT_EQ(signer->PublicExponentWord(), 0u);
}

}  // namespace
}  // namespace lumvarin::test
