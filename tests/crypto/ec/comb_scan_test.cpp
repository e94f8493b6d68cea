// The masked scans of a packed comb table against a plain read of the same
// words: every index of every sub-table (the first and last entry of each
// included), with each scan the processor has, for the entry widths and
// table sizes the curves use, with the table placed at each 16-byte offset
// from a 64-byte boundary (the objects holding one are only 16-byte aligned).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "crypto/core/cpu_features.h"
#include "crypto/ec/comb.h"

namespace lumvarin::test {
namespace {

std::vector<CombScan> AvailableScans() {
  std::vector<CombScan> scans{CombScan::kSse2};
  if (HasAvx2() != 0) scans.push_back(CombScan::kAvx2);
  if (HasAvx512Vl() != 0) scans.push_back(CombScan::kAvx512);
  return scans;
}

const char* ScanName(CombScan s) {
  switch (s) {
    case CombScan::kSse2: return "SSE2";
    case CombScan::kAvx2: return "AVX2";
    case CombScan::kAvx512: return "AVX-512";
  }
  return "?";
}

template <size_t Words, unsigned Indices>
void ExpectEveryEntryScans() {
  using T = PackedCombTable<Words, Indices>;
  SCOPED_TRACE(testing::Message() << Words << " words, " << Indices << " indices");
  std::mt19937 rng(Words * 1000 + Indices);
  // Distinct random coordinates: x of (b, t) is want[t][b][0 .. Words), y the next Words.
  std::vector<uint32_t> want(4 * Indices * 2 * Words);
  for (uint32_t& w : want) w = static_cast<uint32_t>(rng());
  auto coordinates = [&](unsigned b, unsigned t) { return want.data() + (Indices * t + b) * 2 * Words; };
  std::vector<unsigned char> buffer(sizeof(T) + 64);
  const uintptr_t base = reinterpret_cast<uintptr_t>(buffer.data());
  const size_t to64 = (64 - (base & 63)) & 63;
  for (size_t offset = 0; offset < 64; offset += 16) {
    T* table = new (buffer.data() + to64 + offset) T;
    for (unsigned t = 0; t < 4; ++t) {
      for (unsigned b = 0; b < Indices; ++b) table->Put(b, t, coordinates(b, t), coordinates(b, t) + Words);
    }
    for (const CombScan scan : AvailableScans()) {
      SCOPED_TRACE(testing::Message() << ScanName(scan) << ", table at 64·j + " << offset);
      table->scan = scan;
      for (unsigned t = 0; t < 4; ++t) {
        for (unsigned b = 0; b < Indices; ++b) {
          // One guard word above each coordinate: the scan writes Words words.
          uint32_t x[Words + 1], y[Words + 1];
          x[Words] = y[Words] = 0x5a5a5a5au;
          comb::SelectEntry<Words>(*table, b, t, x, y);
          ASSERT_EQ(0, std::memcmp(x, coordinates(b, t), 4 * Words)) << "x of entry " << b << " of sub-table " << t;
          ASSERT_EQ(0, std::memcmp(y, coordinates(b, t) + Words, 4 * Words)) << "y of entry " << b << " of sub-table " << t;
          ASSERT_EQ(x[Words], 0x5a5a5a5au);
          ASSERT_EQ(y[Words], 0x5a5a5a5au);
        }
      }
    }
    table->~T();
  }
}

// The binary signed tables at m = 163, 257, 431 and 571 (three, five, seven
// and nine 128-bit lanes per entry) and a prime table of all 256 indices.
TEST(CombScan, EveryEntryOfEverySubTable) {
  ExpectEveryEntryScans<6, 128>();
  ExpectEveryEntryScans<9, 128>();
  ExpectEveryEntryScans<14, 128>();
  ExpectEveryEntryScans<18, 128>();
  ExpectEveryEntryScans<9, 256>();
}

// The digits of the signed comb stand for the scalar: Σ ±2^p over the
// covered width, + where bit p of the digits is set, gives k back for odd k.
TEST(CombScan, SignedDigitsSumToTheScalar) {
  constexpr unsigned m = 257;
  constexpr int kBits = TCombParams<m>::kCoveredBits;
  constexpr size_t kWords = kBits / 32 + 1;
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    uint32_t k[kWords] = {};
    for (size_t i = 0; i + 1 < kWords; ++i) k[i] = static_cast<uint32_t>(rng());
    if (trial == 0) std::memset(k, 0, sizeof k);
    if (trial == 1) std::memset(k, 0xff, 4 * (kWords - 1));
    k[0] |= 1;
    uint32_t c[kWords];
    comb::SignedCombDigits<m, kWords>(k, c);
    // Σ (2 c_p − 1) 2^p = 2c − (2^L − 1).
    uint32_t sum[kWords + 1] = {};
    uint64_t carry = 1;  // 2c + 1 − 2^L: the + 1 first, 2^L dropped below
    for (size_t i = 0; i < kWords; ++i) {
      const uint64_t twice = (uint64_t{c[i]} << 1) | (i > 0 ? c[i - 1] >> 31 : 0u);
      const uint64_t v = (twice & 0xffffffffu) + carry;
      sum[i] = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    sum[kBits / 32] &= ~(1u << (kBits % 32));  // − 2^L (bit L is set: c has bit L − 1)
    EXPECT_EQ(0, std::memcmp(sum, k, 4 * kWords)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace lumvarin::test
