// RSA key-pair generation through the key objects' GenerateKey: keys checked
// by OpenSSL (numbers, `openssl rsa -check` on a PEM written from our export,
// signatures), the strategies against each other on one replayed stream,
// and generators that fail part-way.
#include <gtest/gtest.h>
#include <omp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/core/helper_thread.h"
#include "crypto/rng/byte_source.h"
#include "crypto/rsa/rsa_keygen.h"
#include "tests/crypto/rsa/prime_support.h"
#include "tests/crypto/rsa/rsa_peer.h"
#include "tests/crypto/rsa/rsa_test_util.h"
#include "tests/support/thread_count.h"
#include "tests/support/watchdog.h"

namespace lumvarin::test {
namespace {

// The numbers of a key as its format-1 export gives them.
struct KeyNumbers {
  BnPtr n, e, d, p, q, dP, dQ, qInv;
};

KeyNumbers NumbersOf(const IDSPrivateKey& key) {
  const Bytes blob = ExportOf(key, 1);
  const size_t B = (blob.size() - 4) / 7;
  size_t at = 0;
  auto take = [&](size_t len) {
    BnPtr b(BN_lebin2bn(blob.data() + at, static_cast<int>(len), nullptr));
    at += len;
    return b;
  };
  KeyNumbers k;
  k.n = take(B);
  k.e = take(4);
  k.d = take(B);
  k.p = take(B);
  k.q = take(B);
  k.dP = take(B);
  k.dQ = take(B);
  k.qInv = take(B);
  return k;
}

// OpenSSL's key object from our numbers.
PeerRsaKey PeerOf(const KeyNumbers& k) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, k.n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, k.e.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, k.d.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, k.p.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, k.q.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dP.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dQ.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qInv.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_KEYPAIR, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  PeerRsaKey peer;
  peer.pkey.reset(raw);
  peer.n.reset(BN_dup(k.n.get()));
  peer.e.reset(BN_dup(k.e.get()));
  peer.d.reset(BN_dup(k.d.get()));
  peer.bits = static_cast<unsigned>(BN_num_bits(k.n.get()));
  return peer;
}

// `openssl rsa -check` on the key written as PEM: its verdict line.
std::string OpensslCheck(const PeerRsaKey& peer) {
  char path[] = "/tmp/lumvarin-keygen-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  EXPECT_EQ(PEM_write_PrivateKey(f, peer.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(f);
  const std::string cmd = std::string("openssl rsa -check -noout -in ") + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) out += line;
    pclose(p);
  }
  std::remove(path);
  return out;
}

// Every property of a generated key that OpenSSL can judge.
void ExpectSoundKey(const IDSPrivateKey& key, unsigned N, uint32_t e) {
  ASSERT_EQ(key.GetKeyBits(), static_cast<int>(N));
  const KeyNumbers k = NumbersOf(key);
  BnCtxPtr ctx = NewBnCtx();
  EXPECT_EQ(BN_get_word(k.e.get()), e);
  EXPECT_EQ(BN_num_bits(k.p.get()), static_cast<int>(N / 2));
  EXPECT_EQ(BN_num_bits(k.q.get()), static_cast<int>(N / 2));
  EXPECT_NE(BN_cmp(k.p.get(), k.q.get()), 0);
  EXPECT_TRUE(BnIsPrime(k.p.get()));
  EXPECT_TRUE(BnIsPrime(k.q.get()));
  BnPtr t = NewBn(), pm1 = NewBn(), qm1 = NewBn(), g = NewBn(), lambda = NewBn();
  BN_mul(t.get(), k.p.get(), k.q.get(), ctx.get());
  EXPECT_EQ(BN_cmp(t.get(), k.n.get()), 0);
  EXPECT_GE(BN_num_bits(k.n.get()), static_cast<int>(N - 1));
  BN_sub(pm1.get(), k.p.get(), BN_value_one());
  BN_sub(qm1.get(), k.q.get(), BN_value_one());
  BN_gcd(g.get(), pm1.get(), k.e.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(g.get())) << "gcd(p - 1, e)";
  BN_gcd(g.get(), qm1.get(), k.e.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(g.get())) << "gcd(q - 1, e)";
  BN_gcd(g.get(), pm1.get(), qm1.get(), ctx.get());
  BN_mul(t.get(), pm1.get(), qm1.get(), ctx.get());
  BN_div(lambda.get(), nullptr, t.get(), g.get(), ctx.get());
  EXPECT_LT(BN_cmp(k.d.get(), lambda.get()), 0) << "d < lambda";
  BN_mod_mul(t.get(), k.e.get(), k.d.get(), lambda.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(t.get())) << "e d = 1 mod lambda";
  BN_mod(t.get(), k.d.get(), pm1.get(), ctx.get());
  EXPECT_EQ(BN_cmp(t.get(), k.dP.get()), 0) << "dP";
  BN_mod(t.get(), k.d.get(), qm1.get(), ctx.get());
  EXPECT_EQ(BN_cmp(t.get(), k.dQ.get()), 0) << "dQ";
  BN_mod_mul(t.get(), k.q.get(), k.qInv.get(), k.p.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(t.get())) << "q qInv = 1 mod p";
  EXPECT_LT(BN_cmp(k.qInv.get(), k.p.get()), 0);
}

// Our RSA1 signature of a random representative equals OpenSSL's raw
// private operation with the same key.
void ExpectSignsLikeOpenssl(IDSPrivateKey& key, const PeerRsaKey& peer, uint64_t seed) {
  const size_t B = static_cast<size_t>(key.GetKeyBits()) / 8;
  std::mt19937_64 mt(seed);
  Bytes hash = RandomBytes(mt, B - 1);  // below n whatever n's length
  Signature sig = NewSignature(key);
  ASSERT_EQ(key.Sign(hash.data(), static_cast<uint32_t>(hash.size()), sig.get()), kOk);
  Bytes block = Reversed(hash);
  block.insert(block.begin(), static_cast<size_t>(EVP_PKEY_get_size(peer.pkey.get())) - block.size(), 0);
  const Bytes ours = ExportOf(*sig, 1);
  const Bytes theirs = PeerSignRaw(peer, block);
  ASSERT_EQ(theirs.size(), ours.size());
  EXPECT_EQ(ours, theirs);
}

PrivateKey NewKey(uint32_t id, unsigned bits, int mode, IRNG* rng) {
  IDSPrivateKey* raw = nullptr;
  EXPECT_EQ(CreateIFSigner(id, rng, static_cast<int>(bits), 0, mode, &raw), kOk);
  return PrivateKey(raw);
}

void SetExponent(IDSPrivateKey& key, uint32_t e) {
  uint8_t v[4] = {static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e >> 16),
                  static_cast<uint8_t>(e >> 24)};
  ASSERT_EQ(key.SetParam(0, v, 4, 0), kOk);
}

// --- Keys OpenSSL accepts

TEST(RsaKeyGenTest, KeysOfEverySizeUpTo4096PassOpensslsCheck) {
  FaultingRng rng(1, 0, kOk);
  for (unsigned bits : {512u, 1024u, 1536u, 2048u, 3072u, 4096u}) {
    SCOPED_TRACE(bits);
    PrivateKey key = NewKey(kAlgRsa1, bits, 0, &rng);
    ASSERT_EQ(key->GenerateKey(), kOk);
    ExpectSoundKey(*key, bits, 3);
    const PeerRsaKey peer = PeerOf(NumbersOf(*key));
    EXPECT_NE(OpensslCheck(peer).find("RSA key ok"), std::string::npos) << OpensslCheck(peer);
    ExpectSignsLikeOpenssl(*key, peer, bits);
  }
}

TEST(RsaKeyGenTest, SlowKeysOf16384BitsPassOpensslsCheck) {
  if (std::getenv("LUMVARIN_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set LUMVARIN_SLOW_TESTS=1";
  FaultingRng rng(16384, 0, kOk);
  PrivateKey key = NewKey(kAlgRsa1, 16384, 1, &rng);
  ASSERT_EQ(key->GenerateKey(), kOk);
  ExpectSoundKey(*key, 16384, 3);
  const PeerRsaKey peer = PeerOf(NumbersOf(*key));
  EXPECT_NE(OpensslCheck(peer).find("RSA key ok"), std::string::npos);
  ExpectSignsLikeOpenssl(*key, peer, 7);
}

// Every allowed public exponent, and 0 (drawn once, then kept).
TEST(RsaKeyGenTest, EveryPublicExponentGivesAConsistentKey) {
  FaultingRng rng(2, 0, kOk);
  for (uint32_t e : {3u, 5u, 17u, 257u, 65537u, 0u}) {
    SCOPED_TRACE(e);
    PrivateKey key = NewKey(kAlgRsa2, 1024, 0, &rng);
    SetExponent(*key, e);
    ASSERT_EQ(key->GenerateKey(), kOk);
    const auto& signer = dynamic_cast<const TRSA2Signer<1024, TLargeNum<1024>>&>(*key);
    const uint32_t used = signer.PublicExponentWord();
    if (e != 0) {
      EXPECT_EQ(used, e);
    } else {
      EXPECT_EQ(used & 1, 1u) << "a drawn exponent is odd";
    }
    EXPECT_EQ(signer.Register(8)[0], used);
    for (size_t i = 1; i < TBigReg<1024>::kSingleWords; ++i) EXPECT_EQ(signer.Register(8)[i], 0u);
    ExpectSoundKey(*key, 1024, used);
    if (e == 0) {
      // A second generation keeps the drawn exponent: its first draw is a
      // prime candidate, not 4 bytes.
      const uint64_t draws = rng.Draws();
      ASSERT_EQ(key->GenerateKey(), kOk);
      EXPECT_EQ(signer.PublicExponentWord(), used);
      ExpectSoundKey(*key, 1024, used);
      EXPECT_GT(rng.Draws(), draws);
    }
  }
}

// A key generated twice, or after an import, holds the new key and ring.
TEST(RsaKeyGenTest, GeneratingAgainReplacesTheWholeKey) {
  FaultingRng rng(3, 0, kOk);
  PrivateKey key = NewKey(kAlgRsa1, 1024, 0, &rng);
  const PeerRsaKey imported = LoadPeerKey("rsa-1024");
  const Bytes blob = PrivateBlob1(imported, 128);
  ASSERT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 1), kOk);
  const auto& signer = dynamic_cast<const TRSA1Signer<1024, TLargeNum<1024>>&>(*key);
  const Bytes first = ExportOf(*key, 1);
  ASSERT_EQ(key->GenerateKey(), kOk);
  const Bytes second = ExportOf(*key, 1);
  EXPECT_NE(second, first);
  ExpectSoundKey(*key, 1024, static_cast<uint32_t>(BN_get_word(imported.e.get())));
  ExpectSignsLikeOpenssl(*key, PeerOf(NumbersOf(*key)), 1);
  ASSERT_EQ(key->GenerateKey(), kOk);
  EXPECT_NE(ExportOf(*key, 1), second);
  EXPECT_TRUE(signer.HasKey());
  ExpectSignsLikeOpenssl(*key, PeerOf(NumbersOf(*key)), 2);
}

// --- Strategies

// How a parallel strategy can be left with the calling thread alone: no
// helper may run, or the helper that sees the offered half is held up (by
// the claim hook, as another process holding its core would) until the
// caller has finished without it.
enum class Alone { kHelperHeldUp, kHelpersForbidden };

std::atomic<bool> g_holdHelper{false};
void HoldHelperUp() {
  while (g_holdHelper.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs body with the parallel strategies left to the calling thread, and
// checks that no helper ran any part of it.
template <class F>
void OnOneThread(F&& body, Alone how = Alone::kHelperHeldUp) {
  const uint64_t claimed = GetHelperCounters().claimedByHelper;
  if (how == Alone::kHelpersForbidden) {
    SetHelperThreadsAllowed(false);
  } else {
    g_holdHelper.store(true);
    SetHelperClaimHookForTesting(HoldHelperUp);
  }
  body();
  SetHelperThreadsAllowed(true);
  SetHelperClaimHookForTesting(nullptr);
  g_holdHelper.store(false);
  EXPECT_EQ(GetHelperCounters().claimedByHelper, claimed) << "a helper ran part of the generation";
}

// The key mode `mode` makes from the stream, on the calling thread alone
// when `alone` is given (the key object is made before).
Bytes KeyFromStream(const std::vector<uint8_t>& stream, int mode, uint32_t e, std::optional<Alone> alone) {
  RngPtr rng = Replay(stream);
  PrivateKey key = NewKey(kAlgRsa1, 1024, mode, rng.get());
  SetExponent(*key, e);
  Status st = kNotServed;
  if (alone) {
    OnOneThread([&] { st = key->GenerateKey(); }, *alone);
  } else {
    st = key->GenerateKey();
  }
  EXPECT_EQ(st, kOk) << "mode " << mode;
  ExpectSoundKey(*key, 1024, e == 0 ? static_cast<uint32_t>(BN_get_word(NumbersOf(*key).e.get())) : e);
  return ExportOf(*key, 1);
}

// One replayed stream: the serial strategy and every parallel one left to
// the calling thread (its helper held up, or none allowed) draw in the same
// order and make the same key.
TEST(RsaKeyGenTest, EveryStrategyMakesTheSameKeyFromOneStreamOnOneThread) {
  const std::vector<uint8_t> stream = RandomBytes(1 << 20, 42);
  for (uint32_t e : {65537u, 0u}) {
    SCOPED_TRACE(e);
    const Bytes serial = KeyFromStream(stream, 0, e, std::nullopt);
    for (Alone how : {Alone::kHelperHeldUp, Alone::kHelpersForbidden}) {
      for (int mode = 1; mode <= 4; ++mode) {
        EXPECT_EQ(KeyFromStream(stream, mode, e, how), serial)
            << "mode " << mode << (how == Alone::kHelperHeldUp ? ", helper held up" : ", no helper");
      }
    }
  }
}

// With threads forbidden no strategy starts a thread, its products' OpenMP
// teams included, and each makes the serial key. The generations run on a
// thread of their own, which has no team threads yet: a team one of them
// started would still be there when it returns (team threads stay with the
// thread that started them until it ends).
TEST(RsaKeyGenTest, ForbiddenThreadsStartNoThreadInAnyMode) {
  const std::vector<uint8_t> stream = RandomBytes(1 << 20, 43);
  const Bytes serial = KeyFromStream(stream, 0, 65537, std::nullopt);
  std::thread fresh([&] {
    SetHelperThreadsAllowed(false);
    const size_t threads = ThreadsOfThisProcess();
    for (int mode = 1; mode <= 4; ++mode) {
      RngPtr rng = Replay(stream);
      PrivateKey key = NewKey(kAlgRsa1, 1024, mode, rng.get());
      SetExponent(*key, 65537);
      EXPECT_EQ(key->GenerateKey(), kOk) << "mode " << mode;
      EXPECT_EQ(ThreadsOfThisProcess(), threads) << "mode " << mode;
      EXPECT_EQ(ExportOf(*key, 1), serial) << "mode " << mode;
    }
    SetHelperThreadsAllowed(true);
  });
  fresh.join();
}

// A generator that remembers which threads drew from it. Until a second
// thread has drawn, every draw waits for one (up to a timeout, so a search
// left on a single thread fails the test instead of hanging it): both
// searches must be under way at once, and the result does not depend on how
// soon the scheduler starts the second thread.
class ThreadRecordingRng final : public CByteSource {
 public:
  explicit ThreadRecordingRng(uint64_t seed) : inner_(seed, 0, kOk) {}
  Status Generate(uint8_t* out, uint32_t length) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      if (!gaveUp_ && threads_.size() < 2) {
        met_.wait_for(lock, std::chrono::seconds(15), [&] { return threads_.size() >= 2; });
        gaveUp_ = threads_.size() < 2;
      }
      met_.notify_all();
    }
    return inner_.Generate(out, length);
  }
  RngAlgorithmId GetAlgorithmId() const override { return MakeRngId(kRngTestReplay, 0xFB); }
  size_t Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }

 private:
  FaultingRng inner_;
  std::mutex mutex_;
  std::condition_variable met_;
  bool gaveUp_ = false;  // one thread waited in vain: later draws go ahead
  std::set<std::thread::id> threads_;
};

// The two prime searches run on two threads, also when the call comes from
// inside a parallel region of the caller; every mode's key is sound.
TEST(RsaKeyGenTest, ParallelStrategiesSearchOnTwoThreadsEvenInsideAnOuterRegion) {
  for (int mode = 1; mode <= 4; ++mode) {
    SCOPED_TRACE(mode);
    ThreadRecordingRng rng(static_cast<uint64_t>(mode));
    PrivateKey key = NewKey(kAlgRsa1, 1024, mode, &rng);
    Status st = kNotServed;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
      st = key->GenerateKey();
    }
    ASSERT_EQ(st, kOk);
    EXPECT_EQ(rng.Threads(), 2u);
    ExpectSoundKey(*key, 1024, 3);
  }
}

// --- Refusals and failures

TEST(RsaKeyGenTest, NoGeneratorOrAnUnknownModeIsRefusedWithoutAKey) {
  for (int mode = 0; mode <= 4; ++mode) {
    PrivateKey key = NewKey(kAlgRsa1, 512, mode, nullptr);
    EXPECT_EQ(key->GenerateKey(), kNotInitialised) << mode;
    Signature sig = NewSignature(*key);
    const uint8_t hash[4] = {1, 2, 3, 4};
    EXPECT_EQ(key->Sign(hash, 4, sig.get()), kNoKey);
  }
  // A parameter object with a mode the factory never stores.
  FaultingRng rng(4, 0, kOk);
  Released<TRSA1Signer<512, TLargeNum<512>>> key(
      TRSA1Signer<512, TLargeNum<512>>::Create(kAlgRsa1, &rng, MakeIFSystemParams<512>(5)));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->GenerateKey(), kNotServed);
  EXPECT_FALSE(key->HasKey());
  EXPECT_EQ(rng.Draws(), 0u);
}

// What a key object holds beside its numbers, whatever its variant.
struct KeyState {
  bool hasKey;
  const void* ring;
  uint32_t e;
};
template <unsigned N>
KeyState StateOf(const IDSPrivateKey& key) {
  KeyState out{};
  bool found = false;
  auto probe = [&]<class Num, uint32_t Scheme>() {
    if (const auto* s = dynamic_cast<const TRSASigner<N, Num, Scheme>*>(&key)) {
      out = {s->HasKey(), s->SigningRing(), s->PublicExponentWord()};
      found = true;
    }
  };
  probe.template operator()<TLargeNum<N>, kSigSchemeRsa1>();
  probe.template operator()<TLargeNum2x<N>, kSigSchemeRsa1>();
  probe.template operator()<TLargeNumMx<N>, kSigSchemeRsa1>();
  probe.template operator()<TLargeNum<N>, kSigSchemeRsa2>();
  probe.template operator()<TLargeNum2x<N>, kSigSchemeRsa2>();
  probe.template operator()<TLargeNumMx<N>, kSigSchemeRsa2>();
  EXPECT_TRUE(found);
  return out;
}

// The draws of a successful serial generation with seed s and e = 3: p's
// search takes draws 1 ... pDraws, q's the following qDraws.
struct DrawPlan {
  uint64_t pDraws, qDraws;
};
DrawPlan PlanOf(uint64_t seed) {
  using Gen = keygen_detail::SerialPrimeGenerator<1024, TLargeNum<1024>>;
  FaultingRng rng(seed, 0, kOk);
  TBigReg<512> lower, upper, e, p, q;
  lower[15] = 0x80000000u;
  for (int i = 0; i < 16; ++i) upper[i] = 0xFFFFFFFFu;
  e[0] = 3;
  const Gen gen(&rng);
  EXPECT_EQ(gen.GeneratePrime(lower, upper, e, p, 50), kOk);
  const uint64_t pDraws = rng.Draws();
  EXPECT_EQ(gen.GeneratePrime(lower, upper, e, q, 50), kOk);
  return {pDraws, rng.Draws() - pDraws};
}

// A generator that fails at the first draw, in the middle of p's search, at
// p's last Miller-Rabin base, in the middle of q's or at q's last base: the
// status comes back at once, the key object is exactly as before (imported
// key, ring, flag, exponent) and nothing more is drawn. The parallel
// strategies interleave the two searches' draws, so they fail at draws that
// every run reaches (two primes take at least 2 x 51 draws).
TEST(RsaKeyGenTest, FailingGeneratorLeavesTheKeyAsItWas) {
  const uint64_t seed = 5;
  const DrawPlan plan = PlanOf(seed);
  ASSERT_GT(plan.pDraws, 50u);
  struct Case {
    const char* what;
    uint64_t failAt;
  };
  const std::vector<Case> serial = {
      {"first draw", 1},
      {"middle of p", plan.pDraws / 2},
      {"p's last base", plan.pDraws},
      {"middle of q", plan.pDraws + plan.qDraws / 2},
      {"q's last base", plan.pDraws + plan.qDraws},
  };
  const std::vector<Case> parallel = {
      {"first draw", 1}, {"second draw", 2}, {"early in the searches", 30}, {"during the bases", 101}};
  const PeerRsaKey imported = LoadPeerKey("rsa-1024");
  const Bytes blob = PrivateBlob1(imported, 128);
  for (int mode : {0, 1, 2, 3}) {
    for (const Case& c : mode == 0 ? serial : parallel) {
      for (bool keyed : {true, false}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << c.what << (keyed ? ", keyed" : ""));
        FaultingRng rng(seed, c.failAt, kEntropyFailed);
        PrivateKey key = NewKey(kAlgRsa1, 1024, mode, &rng);
        if (keyed) {
          ASSERT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 1), kOk);
          SetExponent(*key, 3);  // the exponent the draw plan was made with
        }
        const Bytes before = keyed ? ExportOf(*key, 1) : Bytes{};
        const KeyState was = StateOf<1024>(*key);
        Status st = kOk;
        RunWithWatchdog(c.what, std::chrono::seconds(60), [&] { st = key->GenerateKey(); });
        EXPECT_EQ(st, kEntropyFailed);
        const KeyState is = StateOf<1024>(*key);
        EXPECT_EQ(is.hasKey, keyed);
        EXPECT_EQ(is.ring, was.ring);
        EXPECT_EQ(is.e, was.e);
        if (keyed) {
          EXPECT_EQ(ExportOf(*key, 1), before);
        }
        // A parallel search stops at its own next draw.
        EXPECT_LE(rng.Draws(), c.failAt + (mode == 0 ? 0 : 1));
      }
    }
  }
}

// A prime of the given bit length with gcd(p - 1, 3) = 1.
BnPtr PrimeForExponent3(int bits) {
  BnPtr prime = NewBn(), pm1 = NewBn(), g = NewBn(), three = NewBn();
  BnCtxPtr ctx = NewBnCtx();
  BN_set_word(three.get(), 3);
  do {
    EXPECT_EQ(BN_generate_prime_ex(prime.get(), bits, 0, nullptr, nullptr, nullptr), 1);
    BN_sub(pm1.get(), prime.get(), BN_value_one());
    BN_gcd(g.get(), pm1.get(), three.get(), ctx.get());
  } while (!BN_is_one(g.get()));
  return prime;
}

// A stuck generator ends key generation in every mode with kEntropyFailed
// within the limit, and the key object is exactly as before (an imported
// key, or none). Beside the stuck bytes: a generator that replays one
// prime's draw and its 50 bases for ever, so that every search finds the
// same prime (p = q each time); it keeps the serial draw order, so the
// parallel modes run it on one thread.
TEST(RsaKeyGenTest, StuckGeneratorEndsGenerationAndLeavesTheKey) {
  constexpr unsigned N = 1024;
  struct Case {
    StuckCase stuck;
    bool oneThread;
  };
  std::vector<Case> cases;
  for (StuckCase& c : StuckCases()) cases.push_back({std::move(c), false});
  {
    std::vector<uint8_t> cycle = LittleEndian(PrimeForExponent3(N / 2).get(), N / 16);
    const std::vector<uint8_t> bases = RandomBytes(50 * N / 16, 77);
    cycle.insert(cycle.end(), bases.begin(), bases.end());
    cases.push_back({{"one prime's draw and bases, repeated", std::move(cycle)}, true});
  }
  const PeerRsaKey imported = LoadPeerKey("rsa-1024");
  const Bytes blob = PrivateBlob1(imported, N / 8);
  for (int mode = 0; mode <= 4; ++mode) {
    for (const Case& c : cases) {
      for (bool keyed : {true, false}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << c.stuck.what << (keyed ? ", keyed" : ""));
        StuckRng rng(c.stuck);
        PrivateKey key = NewKey(kAlgRsa1, N, mode, &rng);
        if (keyed) {
          ASSERT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 1), kOk);
        }
        SetExponent(*key, 3);
        const Bytes before = keyed ? ExportOf(*key, 1) : Bytes{};
        const KeyState was = StateOf<N>(*key);
        Status st = kOk;
        const auto took = TimedWithWatchdog(c.stuck.what, [&] {
          if (c.oneThread) {
            OnOneThread([&] { st = key->GenerateKey(); });
          } else {
            st = key->GenerateKey();
          }
        });
        EXPECT_EQ(st, kEntropyFailed);
        EXPECT_LT(took, kStuckGeneratorLimit);
        const KeyState is = StateOf<N>(*key);
        EXPECT_EQ(is.hasKey, keyed);
        EXPECT_EQ(is.ring, was.ring);
        EXPECT_EQ(is.e, was.e);
        if (keyed) {
          EXPECT_EQ(ExportOf(*key, 1), before);
        }
      }
    }
  }
}

// A drawn exponent of 1 (four zero bytes) is drawn again: the key takes the
// next draw's exponent, in the serial and the parallel strategy; a
// generator that keeps drawing 1 ends generation without a key.
TEST(RsaKeyGenTest, DrawnExponentOfOneIsDrawnAgain) {
  constexpr unsigned N = 512;
  std::vector<uint8_t> stream = {0, 0, 0, 0, 0x11, 0, 0, 0};
  const std::vector<uint8_t> rest = RandomBytes(1 << 18, 12);
  stream.insert(stream.end(), rest.begin(), rest.end());
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    RngPtr rng = Replay(stream);
    PrivateKey key = NewKey(kAlgRsa1, N, mode, rng.get());
    SetExponent(*key, 0);
    ASSERT_EQ(key->GenerateKey(), kOk);
    EXPECT_EQ(StateOf<N>(*key).e, 17u);
    ExpectSoundKey(*key, N, 17);
  }
  RngPtr zeros = Replay(std::vector<uint8_t>(16, 0));
  PrivateKey key = NewKey(kAlgRsa1, N, 0, zeros.get());
  SetExponent(*key, 0);
  EXPECT_EQ(key->GenerateKey(), kEntropyFailed);
  EXPECT_EQ(StateOf<N>(*key).e, 0u);
  EXPECT_FALSE(StateOf<N>(*key).hasKey);
}

// A drawn exponent is part of the commit: a failure after it keeps 0.
TEST(RsaKeyGenTest, FailureAfterADrawnExponentKeepsTheSettingZero) {
  FaultingRng rng(6, 3, kNotInitialised);
  PrivateKey key = NewKey(kAlgRsa1, 512, 0, &rng);
  SetExponent(*key, 0);
  EXPECT_EQ(key->GenerateKey(), kNotInitialised);
  EXPECT_EQ(StateOf<512>(*key).e, 0u);
}

// A replay that runs dry ends generation with its status in every mode.
TEST(RsaKeyGenTest, DryReplayEndsGeneration) {
  for (int mode = 0; mode <= 4; ++mode) {
    RngPtr rng = Replay(RandomBytes(4000, 8));
    PrivateKey key = NewKey(kAlgRsa1, 1024, mode, rng.get());
    Status st = kOk;
    RunWithWatchdog("dry replay", std::chrono::seconds(60), [&] { st = key->GenerateKey(); });
    EXPECT_EQ(st, kOutOfRange) << mode;
    EXPECT_FALSE(StateOf<1024>(*key).hasKey);
  }
}

// A stream whose second search finds the first prime again: q is searched
// anew and the key is sound.
TEST(RsaKeyGenTest, SecondPrimeEqualToTheFirstIsDrawnAgain) {
  constexpr unsigned K = 256;
  const BnPtr prime = PrimeForExponent3(K);
  const Bytes start = LittleEndian(prime.get(), K / 8);
  // Draw, 50 bases, the same draw, 50 bases, then fresh bytes.
  std::vector<uint8_t> stream;
  const std::vector<uint8_t> bases = RandomBytes(50 * K / 8, 9);
  for (int i = 0; i < 2; ++i) {
    stream.insert(stream.end(), start.begin(), start.end());
    stream.insert(stream.end(), bases.begin(), bases.end());
  }
  const std::vector<uint8_t> rest = RandomBytes(1 << 18, 10);
  stream.insert(stream.end(), rest.begin(), rest.end());
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    RngPtr rng = Replay(stream);
    PrivateKey key = NewKey(kAlgRsa1, 2 * K, mode, rng.get());
    OnOneThread([&] { ASSERT_EQ(key->GenerateKey(), kOk); });
    const KeyNumbers k = NumbersOf(*key);
    EXPECT_EQ(BN_cmp(k.p.get(), prime.get()), 0);
    ExpectSoundKey(*key, 2 * K, 3);
  }
}

// The working values that reveal the factors (p - 1, q - 1, lambda) and the
// primes themselves are wiped when a generation's working state ends.
TEST(RsaKeyGenTest, WorkingValuesAreWipedWhenTheyEnd) {
  constexpr unsigned N = 512;
  using Builder = keygen_detail::TKeyPairBuilder<N, TLargeNum<N>>;
  BnPtr p = NewBn(), q = NewBn();
  ASSERT_EQ(BN_generate_prime_ex(p.get(), 256, 0, nullptr, nullptr, nullptr), 1);
  do {
    ASSERT_EQ(BN_generate_prime_ex(q.get(), 256, 0, nullptr, nullptr, nullptr), 1);
  } while (BN_cmp(p.get(), q.get()) == 0);
  alignas(Builder) static unsigned char storage[sizeof(Builder)];
  Builder* b = ::new (static_cast<void*>(storage)) Builder(65537);
  b->P() = RegOf<256>(p.get());
  b->Q() = RegOf<256>(q.get());
  bool derived = b->DeriveExponent();
  if (derived) {
    b->ComputeDp();
    b->ComputeDq();
    b->ComputeQInv();
  }
  BnPtr pm1 = NewBn(), qm1 = NewBn(), lambda = NewBn(), g = NewBn(), t = NewBn();
  BnCtxPtr ctx = NewBnCtx();
  BN_sub(pm1.get(), p.get(), BN_value_one());
  BN_sub(qm1.get(), q.get(), BN_value_one());
  BN_gcd(g.get(), pm1.get(), qm1.get(), ctx.get());
  BN_mul(t.get(), pm1.get(), qm1.get(), ctx.get());
  BN_div(lambda.get(), nullptr, t.get(), g.get(), ctx.get());
  auto contains = [&](const BIGNUM* v) {
    const Bytes all = LittleEndian(v, static_cast<size_t>(BN_num_bytes(v)));
    const Bytes bytes(all.begin(), all.begin() + 16);  // its low 16 bytes
    return std::search(storage, storage + sizeof storage, bytes.begin(), bytes.end()) != storage + sizeof storage;
  };
  ASSERT_TRUE(contains(pm1.get()) && contains(lambda.get())) << "the fixture holds the values while it lives";
  b->~Builder();
  for (const BIGNUM* v : {p.get(), q.get(), pm1.get(), qm1.get(), lambda.get()}) EXPECT_FALSE(contains(v));
}

}  // namespace
}  // namespace lumvarin::test
