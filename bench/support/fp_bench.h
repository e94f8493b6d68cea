// What the prime-field benchmarks share: a modulus given in hexadecimal
// with random operands below it (as our words and as OpenSSL's BIGNUM), and
// OpenSSL's BN_mod_inverse as the inversion peer.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include "crypto/mp/number.h"

namespace lumvarin::bench {

template <unsigned N>
struct FpOperands {
  explicit FpOperands(const char* modulus_hex) {
    BN_hex2bn(&p, modulus_hex);
    BN_bn2lebinpad(p, reinterpret_cast<unsigned char*>(m.words), 4 * TBigNum<N>::kSingleWords);
    for (TBigNum<N>* v : {&a, &b}) {
      BIGNUM* r = BN_new();
      BN_rand_range(r, p);  // OpenSSL's generator; only a benchmark input
      BN_bn2lebinpad(r, reinterpret_cast<unsigned char*>(v->words), 4 * TBigNum<N>::kSingleWords);
      BN_free(r);
    }
  }
  ~FpOperands() { BN_free(p); }
  FpOperands(const FpOperands&) = delete;
  FpOperands& operator=(const FpOperands&) = delete;

  BIGNUM* p = nullptr;
  TBigNum<N> m, a, b;
};

// a^-1 mod p per iteration, the input varied a little as ours is.
template <unsigned N>
void TimeOpenSslInverse(benchmark::State& state, const FpOperands<N>& s) {
  BIGNUM* a = BN_lebin2bn(reinterpret_cast<const unsigned char*>(s.a.words), 4 * TBigNum<N>::kSingleWords, nullptr);
  BIGNUM* c = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    BN_mod_inverse(c, a, s.p, ctx);
    benchmark::DoNotOptimize(c);
    if (BN_is_bit_set(c, 1)) BN_is_bit_set(a, 1) ? BN_clear_bit(a, 1) : BN_set_bit(a, 1);
  }
  BN_free(a);
  BN_free(c);
  BN_CTX_free(ctx);
}

}  // namespace lumvarin::bench
