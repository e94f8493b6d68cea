// RSA1 signing and verification beside OpenSSL: the raw private operation
// (EVP_PKEY_sign without padding, which uses the Chinese-remainder
// shortcut), BN_mod_exp_mont_consttime with the full private exponent (the
// same work as ours: one power modulo n, Montgomery constants made once),
// and the raw public operation. Thread modes 1 to 4 ("mode1" .. "mode4")
// sign beside mode 0 ("ours") at every size with a stored key, and modes 2
// and 3 once more with the arithmetic's teams forced at every operand size
// ("mode2_teams", "mode3_teams": the thresholds of limbs.h lowered to 0) at
// 4096 bits and above; for those rows the closing table's value is
// time(mode) / time(mode 0), so mode X's speed-up over mode 0 is its
// inverse. The rsa1_sign_modes rows sign in modes 0, 2, 3 and 4 and in
// mode 2 with both CRT halves on the caller in turn and print each one's
// speed-up over mode 0 (the table behind the helper threshold of
// crypto/rsa/rsa_crt.h). The rsa1_sign_check rows time the check of every
// signature (s^e = m mod n at e = 3 and 65537) beside OpenSSL's public
// power and give its share of a signature in modes 0 and 2. The
// rsa1_sign_pairs rows alternate one signature and one
// BN_mod_exp_mont_consttime in the same loop and report the ratios of their
// medians and minima, the steadier comparison on a loaded host.
//
// Keys: tests/data/rsa/rsa-<bits>.pem (made by openssl genpkey); a size
// without a file gets a key from OpenSSL's generator at start.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/pair_counters.h"
#include "crypto/mp/byte_import.h"
#include "crypto/ring/limbs.h"
#include "crypto/rng/test_rng.h"
#include "crypto/rsa/rsa_crt.h"
#include "crypto/rsa/rsa_factory.h"
#include "crypto/rsa/rsa_params.h"
#include "crypto/rsa/rsa_rings.h"
#include "crypto/sig/signature.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;

struct BenchKey {
  EVP_PKEY* pkey = nullptr;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BIGNUM* d = nullptr;
  Bytes blob1;    // the library's format 1
  Bytes block;    // a big-endian representative below n
  Bytes sig;      // its RSA1 signature, big-endian
};

BIGNUM* Param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &b);
  return b;
}

Bytes Le(const BIGNUM* b, size_t len) {
  Bytes out(len);
  BN_bn2lebinpad(b, out.data(), static_cast<int>(len));
  return out;
}

EVP_PKEY* LoadOrGenerate(unsigned bits) {
  const std::string path = std::string(LUMVARIN_SOURCE_DIR) + "/tests/data/rsa/rsa-" + std::to_string(bits) + ".pem";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (pkey != nullptr) return pkey;
  }
  std::fprintf(stderr, "generating a %u-bit key with OpenSSL\n", bits);
  return EVP_RSA_gen(bits);
}

const BenchKey& KeyOf(unsigned bits) {
  static std::map<unsigned, BenchKey> keys;
  BenchKey& k = keys[bits];
  if (k.pkey != nullptr) return k;
  k.pkey = LoadOrGenerate(bits);
  k.n = Param(k.pkey, OSSL_PKEY_PARAM_RSA_N);
  k.e = Param(k.pkey, OSSL_PKEY_PARAM_RSA_E);
  k.d = Param(k.pkey, OSSL_PKEY_PARAM_RSA_D);
  const size_t B = bits / 8;
  k.blob1 = Le(k.n, B);
  const Bytes e = Le(k.e, 4);
  k.blob1.insert(k.blob1.end(), e.begin(), e.end());
  const char* rest[] = {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                        OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                        OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (const char* name : rest) {
    BIGNUM* b = Param(k.pkey, name);
    const Bytes v = Le(b, B);
    k.blob1.insert(k.blob1.end(), v.begin(), v.end());
    BN_free(b);
  }
  std::mt19937_64 rng(bits);
  k.block.resize(B);
  for (auto& b : k.block) b = static_cast<uint8_t>(rng());
  k.block[0] &= 0x3F;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  size_t len = B;
  k.sig.resize(B);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  EVP_PKEY_sign(ctx, k.sig.data(), &len, k.block.data(), B);
  EVP_PKEY_CTX_free(ctx);
  return k;
}

IRNG* Generator() {
  static IRNG* rng = new CTestRand(0x07000000);
  return rng;
}

struct Objects {
  IDSPrivateKey* key = nullptr;
  IDSPublicKey* pub = nullptr;
  ISignature* sig = nullptr;
  Bytes hash;  // the little-endian representative
  ~Objects() {
    if (sig) (void)sig->Release();
    if (pub) (void)pub->Release();
    if (key) (void)key->Release();
  }
};

bool Make(unsigned bits, int mode, Objects& o, benchmark::State& state) {
  const BenchKey& k = KeyOf(bits);
  if (CreateIFSigner(kAlgRsa1, Generator(), static_cast<int>(bits), 0, mode, &o.key) != kOk ||
      o.key->ImportKey(k.blob1.data(), static_cast<uint32_t>(k.blob1.size()), 0, 1) != kOk ||
      o.key->DerivePublicKey(&o.pub) != kOk || o.key->CreateSignature(&o.sig) != kOk) {
    state.SkipWithError("key set-up failed");
    return false;
  }
  o.hash.assign(k.block.rbegin(), k.block.rend());
  return true;
}

void OursSign(benchmark::State& state, unsigned bits, int mode) {
  Objects o;
  if (!Make(bits, mode, o, state)) return;
  for (auto _ : state) {
    if (o.key->Sign(o.hash.data(), static_cast<uint32_t>(o.hash.size()), o.sig) != kOk) {
      state.SkipWithError("sign failed");
      return;
    }
  }
}

// OursSign with every team of the ring arithmetic running at every operand
// size: what the thresholds keep the thread modes from.
void OursSignTeams(benchmark::State& state, unsigned bits, int mode) {
  const unsigned barrett = ring_detail::BarrettProductTeam().SetForTesting(0);
  const unsigned products = ring_detail::RingProductTeam().SetForTesting(0);
  OursSign(state, bits, mode);
  ring_detail::BarrettProductTeam().SetForTesting(barrett);
  ring_detail::RingProductTeam().SetForTesting(products);
}

void OursVerify(benchmark::State& state, unsigned bits, int mode) {
  Objects o;
  if (!Make(bits, mode, o, state)) return;
  const BenchKey& k = KeyOf(bits);
  if (o.sig->Import(k.sig.data(), static_cast<uint32_t>(k.sig.size()), 0, 1) != kOk) return;
  for (auto _ : state) {
    if (o.pub->Verify(o.hash.data(), static_cast<uint32_t>(o.hash.size()), o.sig) != kOk) {
      state.SkipWithError("verify failed");
      return;
    }
  }
}

// OpenSSL's raw private (sign) or public (verify_recover) operation on in.
template <class Init, class Op>
void OpenSslRaw(benchmark::State& state, unsigned bits, Init init, Op op, const Bytes& in) {
  const BenchKey& k = KeyOf(bits);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes out(bits / 8);
  for (auto _ : state) {
    size_t len = out.size();
    benchmark::DoNotOptimize(op(ctx, out.data(), &len, in.data(), in.size()));
  }
  EVP_PKEY_CTX_free(ctx);
}

void OpenSslSign(benchmark::State& state, unsigned bits) {
  OpenSslRaw(state, bits, EVP_PKEY_sign_init, EVP_PKEY_sign, KeyOf(bits).block);
}

void OpenSslVerify(benchmark::State& state, unsigned bits) {
  OpenSslRaw(state, bits, EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover, KeyOf(bits).sig);
}

// OpenSSL's fixed-time power with the full private exponent on the key's
// block, its Montgomery context set up once.
struct ConstTimePower {
  explicit ConstTimePower(const BenchKey& key)
      : k(key),
        ctx(BN_CTX_new()),
        mont(BN_MONT_CTX_new()),
        m(BN_bin2bn(key.block.data(), static_cast<int>(key.block.size()), nullptr)),
        r(BN_new()) {
    BN_MONT_CTX_set(mont, k.n, ctx);
  }
  ~ConstTimePower() {
    BN_free(m);
    BN_free(r);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
  }
  ConstTimePower(const ConstTimePower&) = delete;
  ConstTimePower& operator=(const ConstTimePower&) = delete;
  int Run() { return BN_mod_exp_mont_consttime(r, m, k.d, k.n, ctx, mont); }

  const BenchKey& k;
  BN_CTX* ctx;
  BN_MONT_CTX* mont;
  BIGNUM* m;
  BIGNUM* r;
};

void OpenSslConstTime(benchmark::State& state, unsigned bits) {
  ConstTimePower power(KeyOf(bits));
  for (auto _ : state) benchmark::DoNotOptimize(power.Run());
}

// One Sign and one BN_mod_exp_mont_consttime (full d) per iteration, their
// order swapped every iteration, each timed on its own: on a shared host the
// load drifts between two separate benchmark rows, while here both sides see
// the same moments. Counters: each side's median and minimum in seconds.
void PairedSign(benchmark::State& state, unsigned bits) {
  Objects o;
  if (!Make(bits, 0, o, state)) return;
  ConstTimePower bn(KeyOf(bits));
  std::vector<double> ours, peer;
  bool failed = false;
  auto sign = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    failed |= o.key->Sign(o.hash.data(), static_cast<uint32_t>(o.hash.size()), o.sig) != kOk;
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  auto power = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bn.Run());
    peer.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  for (auto _ : state) {
    if (ours.size() % 2 == 0) {
      sign();
      power();
    } else {
      power();
      sign();
    }
  }
  if (failed) return state.SkipWithError("sign failed");
  state.counters["pairs"] = static_cast<double>(ours.size());
  bench::SetPairCounters(state, "bn_consttime", ours, peer);
}

// One signature in each thread mode 0, 2, 3 and 4, and in mode 2 with both
// halves of its CRT power on the caller ("caller": no helper offered), per
// iteration, the order rotated every iteration, each timed on its own (the
// same moments of a shared machine's load for every mode). Counters: each
// mode's speed-up over mode 0 from the medians ("<mode>_x") and from the
// minima ("<mode>_x_min"), and mode 0's median in seconds.
void PairedModes(benchmark::State& state, unsigned bits) {
  constexpr int kRows = 5;
  const int modes[kRows] = {0, 2, 3, 4, 2};
  const char* names[kRows] = {"mode0", "mode2", "mode3", "mode4", "caller"};
  Objects o[kRows];
  for (int i = 0; i < kRows; ++i) {
    if (!Make(bits, modes[i], o[i], state)) return;
  }
  std::vector<double> t[kRows];
  bool failed = false;
  size_t round = 0;
  for (auto _ : state) {
    for (int j = 0; j < kRows; ++j) {
      const int i = static_cast<int>((j + round) % kRows);
      const unsigned saved = RsaCrtHelper().MinSize();
      if (i == kRows - 1) RsaCrtHelper().SetForTesting(~0u);
      const auto t0 = std::chrono::steady_clock::now();
      failed |= o[i].key->Sign(o[i].hash.data(), static_cast<uint32_t>(o[i].hash.size()), o[i].sig) != kOk;
      t[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      RsaCrtHelper().SetForTesting(saved);
    }
    ++round;
  }
  if (failed) return state.SkipWithError("sign failed");
  const double base = bench::MedianOf(t[0]), baseMin = bench::MinOf(t[0]);
  state.counters["mode0_s"] = base;
  for (int i = 1; i < kRows; ++i) {
    state.counters[std::string(names[i]) + "_x"] = base / bench::MedianOf(t[i]);
    state.counters[std::string(names[i]) + "_x_min"] = baseMin / bench::MinOf(t[i]);
  }
}

// The check a key with e makes of every signature, s^e = m mod n with the
// Montgomery arithmetic of n set up once per key, at e = 3 and e = 65537,
// beside OpenSSL's public power of the same s with its Montgomery context
// set up once (BN_mod_exp_mont), and its share of a whole signature in mode
// 0 (the full exponent) and mode 2 (by the CRT, the q half offered as
// usual). All six are timed in turn in one loop, the order rotated every
// iteration, the powers 8 to a sample. Counters, per e: our median per
// power in seconds ("e<e>_ours"), OpenSSL's time over ours from the medians
// ("e<e>_x"), and our check's median over the signature's, whose time
// includes it ("e<e>_of_mode0", "e<e>_of_mode2").
template <unsigned N>
void SignCheck(benchmark::State& state) {
  constexpr size_t B = N / 8;
  constexpr int kPowers = 8;
  const BenchKey& k = KeyOf(N);
  Objects mode0, mode2;
  if (!Make(N, 0, mode0, state) || !Make(N, 2, mode2, state)) return;
  TBigReg<N> n, s, t;
  const Bytes sigLe(k.sig.rbegin(), k.sig.rend());
  (void)LoadLittleEndian(n, Le(k.n, B).data(), B);
  (void)LoadLittleEndian(s, sigLe.data(), B);
  const rsa_detail::TRsaPublicPower<N> check(n);
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, k.n, ctx);
  BIGNUM* sBn = BN_bin2bn(k.sig.data(), static_cast<int>(k.sig.size()), nullptr);
  BIGNUM* r = BN_new();
  BIGNUM* eBn[2] = {BN_new(), BN_new()};
  const uint32_t exponents[2] = {3, 65537};
  BN_set_word(eBn[0], 3);
  BN_set_word(eBn[1], 65537);
  constexpr int kSides = 6;
  std::vector<double> times[kSides];
  bool failed = false;
  auto timed = [&](int side, auto&& body, int reps) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) body();
    times[side].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps);
  };
  size_t round = 0;
  for (auto _ : state) {
    for (int j = 0; j < kSides; ++j) {
      const int side = static_cast<int>((j + round) % kSides);
      if (side < 2) {
        timed(side, [&] { check.PowWord(s, exponents[side], t); benchmark::DoNotOptimize(t.words[0]); }, kPowers);
      } else if (side < 4) {
        timed(side, [&] { benchmark::DoNotOptimize(BN_mod_exp_mont(r, sBn, eBn[side - 2], k.n, ctx, mont)); },
              kPowers);
      } else {
        Objects& o = side == 4 ? mode0 : mode2;
        timed(side, [&] {
          failed |= o.key->Sign(o.hash.data(), static_cast<uint32_t>(o.hash.size()), o.sig) != kOk;
        }, 1);
      }
    }
    ++round;
  }
  BN_free(eBn[0]);
  BN_free(eBn[1]);
  BN_free(r);
  BN_free(sBn);
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
  if (failed) return state.SkipWithError("sign failed");
  double median[kSides];
  for (int i = 0; i < kSides; ++i) median[i] = bench::MedianOf(times[i]);
  for (int i = 0; i < 2; ++i) {
    const std::string e = "e" + std::to_string(exponents[i]);
    state.counters[e + "_ours"] = median[i];
    state.counters[e + "_x"] = median[i + 2] / median[i];
    state.counters[e + "_of_mode0"] = median[i] / median[4];
    state.counters[e + "_of_mode2"] = median[i] / median[5];
  }
}

void Register(const std::string& name, unsigned bits, void (*fn)(benchmark::State&, unsigned), double minTime) {
  benchmark::RegisterBenchmark(name.c_str(), fn, bits)->Unit(benchmark::kMicrosecond)->MinTime(minTime);
}

void RegisterOurs(const std::string& name, unsigned bits, void (*fn)(benchmark::State&, unsigned, int), int mode,
                  double minTime) {
  benchmark::RegisterBenchmark(name.c_str(), fn, bits, mode)->Unit(benchmark::kMicrosecond)->MinTime(minTime);
}

const int kRegistered = [] {
  for (unsigned bits : {512u, 1024u, 1536u, 2048u, 3072u, 4096u, 7168u, 7680u, 8192u, 15360u, 16384u}) {
    const std::string n = "/" + std::to_string(bits);
    const double t = bits >= 8192 ? 2.0 : 0.5;
    RegisterOurs("rsa1_sign/ours" + n, bits, OursSign, 0, t);
    for (int mode = 1; mode <= 4; ++mode) {
      RegisterOurs("rsa1_sign/mode" + std::to_string(mode) + n, bits, OursSign, mode, t);
    }
    if (bits >= 4096) {
      RegisterOurs("rsa1_sign/mode2_teams" + n, bits, OursSignTeams, 2, t);
      RegisterOurs("rsa1_sign/mode3_teams" + n, bits, OursSignTeams, 3, t);
    }
    // 200 rounds of the five modes up to 4096 bits, 15 to 8192, 7 above (a
    // round takes about a second at 16384 bits).
    benchmark::RegisterBenchmark(("rsa1_sign_modes" + n).c_str(), PairedModes, bits)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(bits > 8192 ? 7 : (bits > 4096 ? 15 : 200));
    Register("rsa1_sign/openssl_raw" + n, bits, OpenSslSign, t);
    Register("rsa1_sign/bn_consttime" + n, bits, OpenSslConstTime, t);
    if (bits <= 8192) {
      // 300 pairs up to 3072 bits, 100 at 4096, 40 at 8192 (a pair takes
      // a quarter of a second there).
      benchmark::RegisterBenchmark(("rsa1_sign_pairs" + n).c_str(), PairedSign, bits)
          ->Unit(benchmark::kMicrosecond)
          ->Iterations(bits >= 8192 ? 40 : (bits >= 4096 ? 100 : 300));
    }
    RegisterOurs("rsa1_verify/ours" + n, bits, OursVerify, 0, t);
    Register("rsa1_verify/openssl_raw" + n, bits, OpenSslVerify, t);
    if (bits == 2048 || bits == 16384) {
      RegisterOurs("rsa1_verify/mode2" + n, bits, OursVerify, 2, t);
      RegisterOurs("rsa1_verify/mode3" + n, bits, OursVerify, 3, t);
    }
  }
  // 300 rounds at 2048 bits, 100 at 4096, 7 at 16384 (two signatures of
  // about 0.7 and 0.15 s there).
  benchmark::RegisterBenchmark("rsa1_sign_check/2048", SignCheck<2048>)->Unit(benchmark::kMicrosecond)->Iterations(300);
  benchmark::RegisterBenchmark("rsa1_sign_check/4096", SignCheck<4096>)->Unit(benchmark::kMicrosecond)->Iterations(100);
  benchmark::RegisterBenchmark("rsa1_sign_check/16384", SignCheck<16384>)->Unit(benchmark::kMillisecond)->Iterations(7);
  return 0;
}();

}  // namespace
}  // namespace lumvarin
