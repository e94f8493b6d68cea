// The RSA signature value: byte orders, length limits, size queries.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/rsa/rsa_signature.h"
#include "tests/crypto/rsa/rsa_test_util.h"
#include "tests/support/for_each_size.h"

namespace lumvarin::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Imports byte strings into signature values and reads them back to pin down the accepted lengths,
// the byte orders and the way a size is queried. The helper exports into a buffer three bytes too
// long, checks that the spare bytes survive and trims the result, so the tests can compare whole
// vectors. Most tests work on TIFSignature directly; the last one goes through key objects to show
// that they hand out that same class.
Bytes Export(const ISignature& sig, uint8_t bigEndian) {
  Bytes out(static_cast<size_t>(sig.GetSize()) + 3, 0xEE);
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(sig.Export(out.data(), &len, 0, bigEndian), kOk);
  EXPECT_EQ(len, static_cast<uint32_t>(sig.GetSize()));
  // Bytes past the value are not written.
  EXPECT_EQ(Bytes(out.end() - 3, out.end()), Bytes(3, 0xEE));
  out.resize(len);
  return out;
}

TEST(RsaSignatureValueTest, EverySizeKeepsItsLimits) {
  ForEachSize<kRsaModulusSizes>([]<unsigned N>() {
    TIFSignature<N> sig;
    constexpr uint32_t B = N / 8;
    EXPECT_EQ(sig.GetSize(), static_cast<int>(B));
    EXPECT_EQ(Export(sig, 0), Bytes(B, 0)) << N;  // new: zero
    // Lengths up to twice the value size are accepted: for 512 bits, 128 bytes pass and 129 are
    // refused. The refused import uses another fill byte, so a partial write would show, and an
    // import of length 0 sets the value to zero.
    Bytes two(2 * B + 1, 0x5A);
    EXPECT_EQ(sig.Import(two.data(), 2 * B, 0, 0), kOk) << N;
    EXPECT_EQ(Export(sig, 0), Bytes(B, 0x5A));
    EXPECT_EQ(sig.Import(Bytes(2 * B + 1, 0x11).data(), 2 * B + 1, 0, 0), kOutOfRange) << N;
    EXPECT_EQ(Export(sig, 0), Bytes(B, 0x5A));  // unchanged
    EXPECT_EQ(sig.Import(two.data(), 0, 0, 0), kOk);
    EXPECT_EQ(Export(sig, 0), Bytes(B, 0));
  });
}

TEST(RsaSignatureValueTest, ByteOrdersAndShortValues) {
  TIFSignature<512> sig;
  const uint8_t one = 1;
  Bytes le(64, 0), be(64, 0);
  le[0] = 1;
  be[63] = 1;
  // bigEndian: exactly 1 selects big-endian; 0 and 2 little-endian; the
  // halves-swapped option has no effect.
  struct Case {
    uint8_t swap, bigEndian;
  };
  // One byte reads the same in both orders, so each row must store the number 1. Padding a
  // big-endian import at the wrong end would store 2^504 instead.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 1}, Case{1, 1}, Case{0, 2}}) {
    ASSERT_EQ(sig.Import(&one, 1, c.swap, c.bigEndian), kOk);
    EXPECT_EQ(Export(sig, 0), le);
    EXPECT_EQ(Export(sig, 1), be);
    EXPECT_EQ(Export(sig, 2), le);
  }
  // A full-length string round-trips in either order; big-endian input is
  // the reversal of the little-endian one.
  std::mt19937_64 rng(5);
  Bytes v(64);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  ASSERT_EQ(sig.Import(v.data(), 64, 0, 1), kOk);
  EXPECT_EQ(Export(sig, 1), v);
  EXPECT_EQ(Export(sig, 0), Bytes(v.rbegin(), v.rend()));
  // A long little-endian import keeps only its low N/8 bytes on export.
  Bytes longer(100);
  for (auto& b : longer) b = static_cast<uint8_t>(rng());
  ASSERT_EQ(sig.Import(longer.data(), 100, 0, 0), kOk);
  EXPECT_EQ(Export(sig, 0), Bytes(longer.begin(), longer.begin() + 64));
}

TEST(RsaSignatureValueTest, ExportStatusTable) {
  TIFSignature<512> sig;
  uint8_t out[640];
  struct Case {
    bool nullOut;
    uint32_t capacity;
    Status status;
    uint32_t lenAfter;
  };
  // A null buffer is a size query: it answers kOutOfRange and sets the length to 64 whatever
  // capacity was claimed. A buffer one byte short gets the same answer, and one that is too large
  // has its length lowered to 64.
  const Case cases[] = {{true, 0, kOutOfRange, 64}, {true, 1000, kOutOfRange, 64}, {false, 63, kOutOfRange, 64},
                        {false, 64, kOk, 64},       {false, 640, kOk, 64}};
  for (const Case& c : cases) {
    uint32_t len = c.capacity;
    EXPECT_EQ(sig.Export(c.nullOut ? nullptr : out, &len, 0, 0), c.status) << c.capacity;
    EXPECT_EQ(len, c.lenAfter);
  }
  EXPECT_EQ(sig.Export(out, nullptr, 0, 0), kNullPointer);
  // A null pointer is refused even with length 0, whereas a real pointer with length 0 is
  // accepted.
  EXPECT_EQ(sig.Import(nullptr, 0, 0, 0), kNullPointer);
}

TEST(RsaSignatureValueTest, EveryKeyObjectOfASizeMakesTheSameClass) {
  for (uint32_t id : {kAlgRsa1, kAlgRsa2}) {
    for (int mode : {0, 2, 3}) {
      PrivateKey key = MakeRsaKey(id, 2048, mode);
      Signature sig = NewSignature(*key);
      // dynamic_cast yields null for any other class, so this checks the actual type behind the
      // interface pointer.
      EXPECT_NE(dynamic_cast<TIFSignature<2048>*>(sig.get()), nullptr);
      IDSPublicKey* pub = nullptr;
      ASSERT_EQ(key->CreatePublicKey(&pub), kOk);
      PublicKey owned(pub);
      ISignature* raw = nullptr;
      ASSERT_EQ(pub->CreateSignature(&raw), kOk);
      Signature fromPublic(raw);
      EXPECT_NE(dynamic_cast<TIFSignature<2048>*>(raw), nullptr);
      EXPECT_EQ(key->CreateSignature(nullptr), kNullPointer);
      EXPECT_EQ(pub->CreateSignature(nullptr), kNullPointer);
    }
  }
}

}  // namespace
}  // namespace lumvarin::test
