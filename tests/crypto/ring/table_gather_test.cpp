// The masked table read returns exactly the wanted entry, for every index of
// tables of the shapes the stored-exponent power uses, in both forms.
#include "crypto/ring/table_gather.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/core/cpu_features.h"

namespace lumvarin {
namespace {

using ring_detail::Limb;

template <size_t L, size_t E>
void CheckTable(std::mt19937_64& rng) {
  std::vector<Limb> table(L * E);
  for (Limb& v : table) v = rng();
  table[0] = ~Limb{0};  // all-one and zero limbs show a mask that leaks bits
  table[L] = 0;
  const bool avx2 = HasAvx2() != 0;
  for (unsigned j = 0; j < E; ++j) {
    Limb sse[L], wide[L];
    ring_detail::GatherEntrySse2<L, E>(sse, table.data(), j);
    if (avx2) ring_detail::GatherEntryAvx2<L, E>(wide, table.data(), j);
    for (size_t k = 0; k < L; ++k) {
      ASSERT_EQ(sse[k], table[j * L + k]) << "SSE2 L=" << L << " E=" << E << " entry " << j << " limb " << k;
      if (avx2) {
        ASSERT_EQ(wide[k], table[j * L + k]) << "AVX2 L=" << L << " E=" << E << " entry " << j << " limb " << k;
      }
    }
  }
}

TEST(TableGather, ReturnsTheWantedEntryOnly) {
  std::mt19937_64 rng(1602);
  CheckTable<4, 32>(rng);  // the primes of 512-, 1536- and 7680-bit moduli
  CheckTable<12, 32>(rng);
  CheckTable<60, 64>(rng);
  CheckTable<8, 32>(rng);
  CheckTable<24, 64>(rng);
  CheckTable<32, 64>(rng);
  CheckTable<120, 128>(rng);
  CheckTable<256, 128>(rng);
}

}  // namespace
}  // namespace lumvarin
