// The first 256 primes (2 to 1619), built by a sieve at compile time, and the
// same primes packed into groups whose products fit in 32 bits, so that trial
// division needs one pass over a number's words per group instead of per
// prime.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumvarin {

inline constexpr size_t kSmallPrimeCount = 256;

namespace prime_detail {

// Sieve of Eratosthenes over [0, 1620): 1619 is the 256th prime.
consteval std::array<uint32_t, kSmallPrimeCount> SievePrimes() {
  constexpr uint32_t kLimit = 1620;
  std::array<bool, kLimit> composite{};
  std::array<uint32_t, kSmallPrimeCount> primes{};
  size_t count = 0;
  for (uint32_t n = 2; n < kLimit; ++n) {
    if (composite[n]) continue;
    if (count < kSmallPrimeCount) primes[count] = n;
    ++count;
    for (uint32_t m = n * n; m < kLimit; m += n) composite[m] = true;
  }
  // More or fewer primes below the limit than the table holds is a build error.
  if (count != kSmallPrimeCount) throw "the sieve limit does not give 256 primes";
  return primes;
}

}  // namespace prime_detail

inline constexpr std::array<uint32_t, kSmallPrimeCount> SmallPrimeTable = prime_detail::SievePrimes();

static_assert(SmallPrimeTable[0] == 2 && SmallPrimeTable[1] == 3 && SmallPrimeTable[2] == 5);
static_assert(SmallPrimeTable[253] == 1609 && SmallPrimeTable[254] == 1613 && SmallPrimeTable[255] == 1619);

// Consecutive table primes [first, first + count) whose product is below 2^32.
struct SmallPrimeGroup {
  uint32_t product;
  uint16_t first;
  uint16_t count;
};

namespace prime_detail {

consteval size_t CountGroups() {
  size_t groups = 0;
  for (size_t i = 0; i < kSmallPrimeCount;) {
    uint64_t product = 1;
    while (i < kSmallPrimeCount && product * SmallPrimeTable[i] <= 0xFFFFFFFFu) product *= SmallPrimeTable[i++];
    ++groups;
  }
  return groups;
}

template <size_t G>
consteval std::array<SmallPrimeGroup, G> MakeGroups() {
  std::array<SmallPrimeGroup, G> out{};
  size_t g = 0;
  for (size_t i = 0; i < kSmallPrimeCount;) {
    const size_t first = i;
    uint64_t product = 1;
    while (i < kSmallPrimeCount && product * SmallPrimeTable[i] <= 0xFFFFFFFFu) product *= SmallPrimeTable[i++];
    out[g++] = {static_cast<uint32_t>(product), static_cast<uint16_t>(first), static_cast<uint16_t>(i - first)};
  }
  return out;
}

}  // namespace prime_detail

inline constexpr size_t kSmallPrimeGroupCount = prime_detail::CountGroups();
inline constexpr std::array<SmallPrimeGroup, kSmallPrimeGroupCount> kSmallPrimeGroups =
    prime_detail::MakeGroups<kSmallPrimeGroupCount>();

static_assert(kSmallPrimeGroups[0].first == 0 &&
              kSmallPrimeGroups[kSmallPrimeGroupCount - 1].first + kSmallPrimeGroups[kSmallPrimeGroupCount - 1].count ==
                  kSmallPrimeCount);

}  // namespace lumvarin
