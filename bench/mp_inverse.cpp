// Modular inverse beside OpenSSL's BN_mod_inverse, odd moduli (the binary
// inversion) and even moduli (the extended binary Euclid), 256 and 2048 bits.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <random>
#include <string>

#include "crypto/mp/inverse.h"

namespace lumvarin {
namespace {

// Times the modular inverse of one fixed pair n and x over and over, ours against OpenSSL.
// Operands fills both from a constant seed, so the two sides work on equal values; the forced top
// bit makes n exactly N bits long, and x, which is not reduced, stays below 2n. kOdd picks the
// parity of the modulus and with it which of our two routines runs. The cases are registered
// during static initialisation.
template <unsigned N>
void Operands(TBigReg<N>& n, TBigReg<N>& x, bool odd_modulus) {
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < N / 32; ++i) {
    n[i] = static_cast<uint32_t>(rng());
    x[i] = static_cast<uint32_t>(rng());
  }
  n[N / 32 - 1] |= 0x80000000u;
  if (odd_modulus) {
    n[0] |= 1;
  } else {
    n[0] &= ~1u;
    // An even x would share the factor 2 with the even n and have no inverse, so x is made odd;
    // other common factors, such as 3, remain possible.
    x[0] |= 1;
  }
}

template <unsigned N, bool kOdd>
void Ours(benchmark::State& state) {
  TBigReg<N> n, x, out;
  Operands(n, x, kOdd);
  for (auto _ : state) {
    const bool found = kOdd ? ModInverseOdd(n, x, out) : ModInverse(n, x, out);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(out.words);
  }
}

template <unsigned N, bool kOdd>
void OpenSsl(benchmark::State& state) {
  TBigReg<N> n, x;
  Operands(n, x, kOdd);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* bn = BN_lebin2bn(reinterpret_cast<const unsigned char*>(n.words), N / 8, nullptr);
  BIGNUM* bx = BN_lebin2bn(reinterpret_cast<const unsigned char*>(x.words), N / 8, nullptr);
  BIGNUM* r = BN_new();
  // The result goes into the r allocated above; the returned pointer is r, or null when no inverse
  // exists.
  for (auto _ : state) benchmark::DoNotOptimize(BN_mod_inverse(r, bx, bn, ctx));
  BN_free(bn);
  BN_free(bx);
  BN_free(r);
  BN_CTX_free(ctx);
}

template <unsigned N>
void RegisterSize() {
  const std::string n = "/" + std::to_string(N);
  benchmark::RegisterBenchmark(("modinv_odd/ours" + n).c_str(), Ours<N, true>);
  benchmark::RegisterBenchmark(("modinv_odd/openssl" + n).c_str(), OpenSsl<N, true>);
  benchmark::RegisterBenchmark(("modinv_even/ours" + n).c_str(), Ours<N, false>);
  benchmark::RegisterBenchmark(("modinv_even/openssl" + n).c_str(), OpenSsl<N, false>);
}

const int kRegistered = [] {
  RegisterSize<256>();
  RegisterSize<2048>();
  return 0;
}();

}  // namespace
}  // namespace lumvarin
