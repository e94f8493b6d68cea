// Prime-field inversion (binary extended Euclid) beside OpenSSL's
// BN_mod_inverse: modulo the P-256 prime and modulo the 256-bit group order
// of the 257-bit DSTU 4145 curve (held in the 257-bit field).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <memory>

#include "bench/support/fp_bench.h"
#include "crypto/field/fp_field.h"

namespace lumvarin {
namespace {

const char* ModulusHex(unsigned n) {
  return n == 256 ? "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"
                  : "800000000000000000000000000000006759213af182e987d3e17714907d470d";
}

template <unsigned N>
struct Setup : bench::FpOperands<N> {
  Setup() : bench::FpOperands<N>(ModulusHex(N)) {}
};

template <unsigned N>
void Ours(benchmark::State& state) {
  Setup<N> s;
  std::shared_ptr<IField<N>> f;
  if constexpr (N == 256) {
    f = MakeMersenneFpField<N>(s.m);
  } else {
    f = MakeFpField<N>(s.m);
  }
  TBigNum<N> c;
  for (auto _ : state) {
    f->Inverse(s.a, c);
    benchmark::DoNotOptimize(c.words);
    s.a[0] ^= c[0] & 2;  // vary the input a little without leaving [1, n)
  }
}

template <unsigned N>
void OpenSsl(benchmark::State& state) {
  bench::TimeOpenSslInverse(state, Setup<N>());
}

BENCHMARK(Ours<256>)->Name("fp_inverse/ours/p256");
BENCHMARK(OpenSsl<256>)->Name("fp_inverse/openssl/p256");
BENCHMARK(Ours<257>)->Name("fp_inverse/ours/dstu257_order");
BENCHMARK(OpenSsl<257>)->Name("fp_inverse/openssl/dstu257_order");

}  // namespace
}  // namespace lumvarin
