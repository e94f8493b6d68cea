// The set-up and timed loops the signature benchmarks share: a signing key of
// this project's factory with its public key and one signature, an OpenSSL
// ECDSA key with one signature, and the sign and verify loops of each.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/support/pair_counters.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"
#include "tests/support/xorshift_rng.h"

// EC_KEY and ECDSA_do_* are the low-level calls that time the operation
// alone; OpenSSL 3 marks them deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace lumvarin::bench {

// The hash value of n bytes every signature benchmark signs.
inline std::vector<uint8_t> SignatureHash(size_t n) {
  std::vector<uint8_t> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = static_cast<uint8_t>(i * 37 + 11);
  return h;
}

// A new key of CreateSigner(id, bits, precompute, mode) on a cheap
// deterministic generator (so that the generator does not dominate), its
// public key and a signature of the hash; key is null when a step fails.
struct SignerSetup {
  test::XorShiftRng rng;
  IDSPrivateKey* key = nullptr;
  IDSPublicKey* pub = nullptr;
  ISignature* sig = nullptr;
  std::vector<uint8_t> hash;

  SignerSetup(SigAlgorithmId id, int bits, uint8_t precompute, int mode, size_t hashBytes)
      : hash(SignatureHash(hashBytes)) {
    const auto len = static_cast<uint32_t>(hash.size());
    if (CreateSigner(id, &rng, bits, precompute, mode, &key) != kOk || key->GenerateKey() != kOk ||
        key->DerivePublicKey(&pub) != kOk || key->CreateSignature(&sig) != kOk || sig == nullptr ||
        key->PrepareSign() != kOk || key->Sign(hash.data(), len, sig) != kOk) {
      Clear();
    }
  }
  ~SignerSetup() { Clear(); }
  SignerSetup(const SignerSetup&) = delete;
  SignerSetup& operator=(const SignerSetup&) = delete;

  void Clear() {
    if (sig != nullptr) static_cast<void>(sig->Release());
    if (pub != nullptr) static_cast<void>(pub->Release());
    if (key != nullptr) static_cast<void>(key->Release());
    sig = nullptr;
    pub = nullptr;
    key = nullptr;
  }
  [[nodiscard]] uint32_t HashLength() const { return static_cast<uint32_t>(hash.size()); }
};

// Sign per iteration, PrepareSign first when prepare is set (the scheme's
// pre-signature holds the scalar multiplication).
inline void TimeSign(benchmark::State& state, SignerSetup& s, bool prepare) {
  if (s.key == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if ((prepare && s.key->PrepareSign() != kOk) || s.key->Sign(s.hash.data(), s.HashLength(), s.sig) != kOk) {
      state.SkipWithError("signing failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

inline void TimeVerify(benchmark::State& state, SignerSetup& s) {
  if (s.key == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (s.pub->Verify(s.hash.data(), s.HashLength(), s.sig) != kOk) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// An OpenSSL ECDSA key on group (taken over and freed) with a signature of
// the hash; sig is null when a step fails.
struct OpenSslEcdsaPeer {
  EC_KEY* key = nullptr;
  ECDSA_SIG* sig = nullptr;
  std::vector<uint8_t> hash;

  OpenSslEcdsaPeer(EC_GROUP* group, size_t hashBytes) : hash(SignatureHash(hashBytes)) {
    if (group == nullptr) return;
    key = EC_KEY_new();
    if (key == nullptr || EC_KEY_set_group(key, group) != 1 || EC_KEY_generate_key(key) != 1) {
      EC_KEY_free(key);
      key = nullptr;
    }
    EC_GROUP_free(group);
    if (key != nullptr) sig = ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), key);
  }
  ~OpenSslEcdsaPeer() {
    ECDSA_SIG_free(sig);
    EC_KEY_free(key);
  }
  OpenSslEcdsaPeer(const OpenSslEcdsaPeer&) = delete;
  OpenSslEcdsaPeer& operator=(const OpenSslEcdsaPeer&) = delete;
};

inline void TimeOpenSslSign(benchmark::State& state, const OpenSslEcdsaPeer& p) {
  if (p.sig == nullptr) {
    state.SkipWithError("OpenSSL set-up failed");
    return;
  }
  for (auto _ : state) {
    ECDSA_SIG* sig = ECDSA_do_sign(p.hash.data(), static_cast<int>(p.hash.size()), p.key);
    if (sig == nullptr) state.SkipWithError("OpenSSL signing failed");
    ECDSA_SIG_free(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

inline void TimeOpenSslVerify(benchmark::State& state, const OpenSslEcdsaPeer& p) {
  if (p.sig == nullptr) {
    state.SkipWithError("OpenSSL set-up failed");
    return;
  }
  for (auto _ : state) {
    if (ECDSA_do_verify(p.hash.data(), static_cast<int>(p.hash.size()), p.sig, p.key) != 1) {
      state.SkipWithError("OpenSSL verification failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One verification (or signature) of ours and one of the OpenSSL peer's in
// turn, each timed on its own, so that both see the same moments of the
// machine's load; the counters are each side's median and minimum in
// nanoseconds (SetPairCounters, the peer named `peer`); items = pairs. Our
// signature runs PrepareSign first when prepare is set, as in TimeSign.
inline void TimeAlternating(benchmark::State& state, SignerSetup& s, const OpenSslEcdsaPeer& p, bool verify,
                            bool prepare, const std::string& peer) {
  if (s.key == nullptr || p.sig == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool okOurs = verify ? s.pub->Verify(s.hash.data(), s.HashLength(), s.sig) == kOk
                               : (!prepare || s.key->PrepareSign() == kOk) &&
                                     s.key->Sign(s.hash.data(), s.HashLength(), s.sig) == kOk;
    const auto t1 = Clock::now();
    bool okPeer;
    if (verify) {
      okPeer = ECDSA_do_verify(p.hash.data(), static_cast<int>(p.hash.size()), p.sig, p.key) == 1;
    } else {
      ECDSA_SIG* sig = ECDSA_do_sign(p.hash.data(), static_cast<int>(p.hash.size()), p.key);
      okPeer = sig != nullptr;
      ECDSA_SIG_free(sig);
    }
    const auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    if (!okOurs || !okPeer) {
      state.SkipWithError("operation failed");
      break;
    }
  }
  SetPairCounters(state, peer, ours, theirs);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace lumvarin::bench

#pragma GCC diagnostic pop
