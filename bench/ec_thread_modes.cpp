// The curve side's thread modes against mode 0 at every curve size the
// library serves: DSTU 4145 verification on its ten curves, ECDSA
// verification on the five FIPS 186-3 binary curves, the five FIPS prime
// curves and the seven RFC 5639 curves, each with the comb (precompute 1).
// "ours" is mode 0, "mode1" and "mode4" the parallel curve and group
// classes as built, and "mode1_teams" mode 1 with every parallel form's
// threshold lowered to 0, so that the two-thread ladder steps and the comb
// rows on a team run at these sizes: the measurements that set the
// thresholds. The closing table prints time(mode) / time(mode 0): a mode's
// speed-up over mode 0 is its inverse.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/sig_bench.h"
#include "crypto/ec/comb.h"
#include "crypto/ec/f2m_curve.h"
#include "crypto/ec/fp_curve.h"
#include "crypto/ring/limbs.h"

namespace lumvarin {
namespace {

struct Family {
  const char* op;
  uint32_t id;
  std::initializer_list<int> sizes;
};

const Family kFamilies[] = {
    {"dstu4145_verify", 0x04110020, {163, 167, 173, 179, 191, 233, 257, 307, 367, 431}},
    {"ecdsa_verify_binary", 0x04130021, {163, 233, 283, 409, 571}},
    {"ecdsa_verify_nist", 0x04140021, {192, 224, 256, 384, 521}},
    {"ecdsa_verify_brainpool", 0x04150021, {160, 192, 224, 256, 320, 384, 512}},
};

ParallelThreshold* const kThresholds[] = {&BinaryLadderTeam(), &PrimeLadderTeam(), &CombRowsTeam(),
                                          &ring_detail::BarrettProductTeam(), &ring_detail::RingProductTeam()};

void Verify(benchmark::State& state, uint32_t id, int bits, int mode, bool teams) {
  unsigned saved[std::size(kThresholds)];
  if (teams) {
    for (size_t i = 0; i < std::size(kThresholds); ++i) saved[i] = kThresholds[i]->SetForTesting(0);
  }
  {
    bench::SignerSetup s(id, bits, 1, mode, id == 0x04110020 ? 32 : static_cast<size_t>((bits + 7) / 8));
    bench::TimeVerify(state, s);
  }
  if (teams) {
    for (size_t i = 0; i < std::size(kThresholds); ++i) kThresholds[i]->SetForTesting(saved[i]);
  }
}

const int kRegistered = [] {
  for (const Family& f : kFamilies) {
    for (int bits : f.sizes) {
      const std::string n = "/" + std::to_string(bits);
      const std::string op = f.op;
      const uint32_t id = f.id;
      auto add = [&](const std::string& impl, int mode, bool teams) {
        benchmark::RegisterBenchmark((op + "/" + impl + n).c_str(),
                                     [=](benchmark::State& st) { Verify(st, id, bits, mode, teams); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      };
      add("ours", 0, false);
      add("mode1", 1, false);
      add("mode4", 4, false);
      add("mode1_teams", 1, true);
    }
  }
  return 0;
}();

}  // namespace
}  // namespace lumvarin
