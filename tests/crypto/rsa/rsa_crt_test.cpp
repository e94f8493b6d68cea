// Signing by the Chinese remainder theorem in the thread modes 2 to 4: the
// signatures are word for word those of the full-exponent power (mode 0)
// and OpenSSL's m^d mod n, with the second half on a helper thread or on
// the caller, from the threads of an outer region, without threads at all;
// CRT values that do not belong to the key are refused at import or caught
// by the check of the first result, and such a key signs with d.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/core/helper_thread.h"
#include "crypto/mp/large_num.h"
#include "crypto/rng/test_rng.h"
#include "crypto/rsa/rsa_crt.h"
#include "tests/crypto/rsa/rsa_peer.h"
#include "tests/crypto/rsa/rsa_test_util.h"
#include "tests/support/team_shapes.h"

namespace lumvarin::test {
namespace {

template <unsigned N, class Num>
bool CrtOfVariant(IDSPrivateKey& key, bool& found) {
  if (auto* k = dynamic_cast<TRSA1Signer<N, Num>*>(&key)) return found = true, k->SignsByCrt();
  if (auto* k = dynamic_cast<TRSA2Signer<N, Num>*>(&key)) return found = true, k->SignsByCrt();
  return false;
}

template <unsigned N>
bool CrtOfSize(IDSPrivateKey& key) {
  bool found = false;
  const bool crt = CrtOfVariant<N, TLargeNum<N>>(key, found) || CrtOfVariant<N, TLargeNum2x<N>>(key, found) ||
                   CrtOfVariant<N, TLargeNumMx<N>>(key, found);
  EXPECT_TRUE(found) << "not an RSA key of " << N << " bits";
  return crt;
}

// Whether the key's next signature is made by the CRT.
bool SignsByCrt(IDSPrivateKey& key, int bits) {
  switch (bits) {
    case 512: return CrtOfSize<512>(key);
    case 1024: return CrtOfSize<1024>(key);
    case 1536: return CrtOfSize<1536>(key);
    case 2048: return CrtOfSize<2048>(key);
    default: ADD_FAILURE() << bits; return false;
  }
}

// The little-endian signature value of a little-endian representative.
Bytes Sign(IDSPrivateKey& key, const Bytes& hashLE) {
  Signature sig = NewSignature(key);
  const uint8_t none = 0;
  EXPECT_EQ(key.Sign(hashLE.empty() ? &none : hashLE.data(), static_cast<uint32_t>(hashLE.size()), sig.get()), kOk);
  return ExportOf(*sig, 0);
}

PrivateKey Imported(uint32_t id, int bits, int mode, const Bytes& blob, uint8_t check) {
  PrivateKey key = MakeRsaKey(id, bits, mode);
  EXPECT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), check, 1), kOk);
  return key;
}

// Representatives of a key and their m^d mod n by OpenSSL: the edges 0, 1,
// n - 1, the primes and 2p (no inverse: the halves are 0), n and n + 1
// (taken mod n), and random values.
struct Case {
  std::string what;
  Bytes hash;
  Bytes want;
};
std::vector<Case> Cases(const PeerRsaKey& peer, size_t B, std::mt19937_64& rng) {
  BnCtxPtr ctx = NewBnCtx();
  auto bn = [](const BIGNUM* v, long add) {
    BnPtr r(BN_dup(v));
    if (add >= 0) BN_add_word(r.get(), static_cast<BN_ULONG>(add));
    else BN_sub_word(r.get(), static_cast<BN_ULONG>(-add));
    return r;
  };
  BnPtr twoP(BN_new());
  BN_lshift1(twoP.get(), peer.p.get());
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"1", {1}, {}},
      {"n - 1", LittleEndian(bn(peer.n.get(), -1).get(), B), {}},
      {"p", LittleEndian(peer.p.get(), B), {}},
      {"q", LittleEndian(peer.q.get(), B), {}},
      {"2p", LittleEndian(twoP.get(), B), {}},
      {"n", LittleEndian(peer.n.get(), B), {}},
      {"n + 1", LittleEndian(bn(peer.n.get(), 1).get(), B), {}},
  };
  for (int i = 0; i < 3; ++i) {
    Bytes r = RandomBytes(rng, B);
    r[B - 1] &= 0x3F;
    cases.push_back({"random " + std::to_string(i), r, {}});
  }
  for (Case& c : cases) {
    BnPtr m(BN_lebin2bn(c.hash.data(), static_cast<int>(c.hash.size()), nullptr)), s(BN_new());
    EXPECT_EQ(BN_mod_exp(s.get(), m.get(), peer.d.get(), peer.n.get(), ctx.get()), 1);
    c.want = LittleEndian(s.get(), B);
  }
  return cases;
}

struct Fixture {
  const char* name;
  int bits;
};
// Primes of 256 to 1024 bits (768 for the 1536-bit key), e = 3 and 65537.
const Fixture kFixtures[] = {{"rsa-512", 512}, {"rsa-1024-e3", 1024}, {"rsa-1536", 1536}, {"rsa-2048", 2048}};

// Every CRT mode signs every case as mode 0 and OpenSSL do; a clone signs
// by the CRT as well.
void CheckModesAgainstModeZero(const PeerRsaKey& peer, int bits, const std::vector<Case>& cases) {
  const size_t B = static_cast<size_t>(bits) / 8;
  const Bytes blob = PrivateBlob1(peer, B);
  PrivateKey reference = Imported(kAlgRsa1, bits, 0, blob, 1);
  EXPECT_FALSE(SignsByCrt(*reference, bits));
  for (int mode = 2; mode <= 4; ++mode) {
    PrivateKey key = Imported(kAlgRsa1, bits, mode, blob, 1);
    ASSERT_TRUE(SignsByCrt(*key, bits)) << "mode " << mode;
    for (const Case& c : cases) {
      EXPECT_EQ(Sign(*key, c.hash), c.want) << bits << " bits, mode " << mode << ", " << c.what;
      EXPECT_EQ(Sign(*reference, c.hash), c.want) << bits << " bits, mode 0, " << c.what;
    }
    EXPECT_TRUE(SignsByCrt(*key, bits)) << "a correct result failed its check";
    IDSPrivateKey* raw = nullptr;
    ASSERT_EQ(key->Clone(&raw), kOk);
    PrivateKey copy(raw);
    EXPECT_TRUE(SignsByCrt(*copy, bits));
    EXPECT_EQ(Sign(*copy, cases.back().hash), cases.back().want) << "clone, mode " << mode;
  }
}

TEST(RsaCrtTest, ModesTwoToFourSignAsModeZeroOnEveryTeamShape) {
  TeamAtEverySize helperAtEverySize(RsaCrtHelper());
  std::mt19937_64 rng(3301);
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const PeerRsaKey peer = LoadPeerKey(f.name);
    const std::vector<Case> cases = Cases(peer, static_cast<size_t>(f.bits) / 8, rng);
    ForEachTeamShape([&] { CheckModesAgainstModeZero(peer, f.bits, cases); });
  }
}

TEST(RsaCrtTest, WithoutThreadsBothHalvesRunOnTheCaller) {
  TeamAtEverySize helperAtEverySize(RsaCrtHelper());
  std::mt19937_64 rng(3302);
  const PeerRsaKey peer = LoadPeerKey("rsa-2048");
  const std::vector<Case> cases = Cases(peer, 256, rng);
  SetHelperThreadsAllowed(false);
  const HelperCounters before = GetHelperCounters();
  CheckModesAgainstModeZero(peer, 2048, cases);
  const HelperCounters after = GetHelperCounters();
  SetHelperThreadsAllowed(true);
  EXPECT_EQ(after.threadsMade, before.threadsMade);
  EXPECT_EQ(after.claimedByHelper, before.claimedByHelper);
}

// The q half does reach a helper (a quiet helper claims a half of a
// millisecond long well within the p half), so the concurrent path is the
// one the tests above have checked.
TEST(RsaCrtTest, TheSecondHalfRunsOnAHelper) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "one processor: no helper is made";
  }
  TeamAtEverySize helperAtEverySize(RsaCrtHelper());
  const PeerRsaKey peer = LoadPeerKey("rsa-2048");
  PrivateKey key = Imported(kAlgRsa1, 2048, 2, PrivateBlob1(peer, 256), 0);
  const HelperCounters before = GetHelperCounters();
  for (int i = 0; i < 200 && GetHelperCounters().claimedByHelper == before.claimedByHelper; ++i) {
    (void)Sign(*key, Bytes{static_cast<uint8_t>(i + 2)});
  }
  EXPECT_GT(GetHelperCounters().claimedByHelper, before.claimedByHelper);
}

// CRT values that are not the key's: refused at import when they do not
// multiply to n, else caught by the check of the first signature (which
// the wrong halves would otherwise leave as a value revealing a prime of n).
// Either way every signature is m^d mod n and the key then signs with d.
TEST(RsaCrtTest, CrtValuesNotOfTheKeySignWithD) {
  TeamAtEverySize helperAtEverySize(RsaCrtHelper());
  std::mt19937_64 rng(3303);
  const PeerRsaKey peer = LoadPeerKey("rsa-1024");
  constexpr size_t B = 128;
  const std::vector<Case> cases = Cases(peer, B, rng);
  // Field i of the format-1 blob after n and e: d, p, q, dP, dQ, qInv.
  auto at = [](Bytes& blob, int i, size_t b) { return blob.data() + b + 4 + static_cast<size_t>(i) * b; };
  const struct {
    const char* what;
    bool refusedAtImport;
    int fieldIndex;  // -1: the public exponent
    uint8_t xorLow;
  } damages[] = {
      {"dP off by 2", false, 3, 2},
      {"dQ off by 2", false, 4, 2},
      {"qInv off by 2", false, 5, 2},
      {"e off by 2", false, -1, 2},
      {"p off by 2 (p q != n)", true, 1, 2},
  };
  for (const auto& d : damages) {
    Bytes blob = PrivateBlob1(peer, B);
    uint8_t* target = d.fieldIndex < 0 ? blob.data() + B : at(blob, d.fieldIndex, B);
    target[0] ^= d.xorLow;
    PrivateKey key = Imported(kAlgRsa1, 1024, 2, blob, 0);
    EXPECT_EQ(SignsByCrt(*key, 1024), !d.refusedAtImport) << d.what;
    for (const Case& c : cases) EXPECT_EQ(Sign(*key, c.hash), c.want) << d.what << ", " << c.what;
    EXPECT_FALSE(SignsByCrt(*key, 1024)) << d.what;
  }
  // p and q swapped with their exponents (qInv is then q^-1 mod p of the
  // other order): signs correctly either way.
  Bytes swapped = PrivateBlob1(peer, B);
  std::swap_ranges(at(swapped, 1, B), at(swapped, 1, B) + B, at(swapped, 2, B));
  std::swap_ranges(at(swapped, 3, B), at(swapped, 3, B) + B, at(swapped, 4, B));
  PrivateKey key = Imported(kAlgRsa1, 1024, 3, swapped, 0);
  for (const Case& c : cases) EXPECT_EQ(Sign(*key, c.hash), c.want) << "p and q swapped, " << c.what;
}

// A key generated in a CRT mode signs by the CRT, as the same key imported
// into mode 0 signs.
TEST(RsaCrtTest, GeneratedKeysSignByTheCrt) {
  std::mt19937_64 rng(3304);
  RngPtr generator(new CSimpleRand(MakeRngId(kRngTestSimple, 0)));
  ASSERT_EQ(generator->Init(nullptr, 0), kOk);
  for (int mode : {2, 4}) {
    PrivateKey key = MakeRsaKey(kAlgRsa2, 512, mode, generator.get());
    ASSERT_EQ(key->GenerateKey(), kOk);
    EXPECT_TRUE(SignsByCrt(*key, 512)) << mode;
    PrivateKey reference = Imported(kAlgRsa2, 512, 0, ExportOf(*key, 1), 1);
    for (int i = 0; i < 4; ++i) {
      Bytes hash = RandomBytes(rng, 64);
      hash[63] &= 0x3F;
      hash[0] = static_cast<uint8_t>((hash[0] & 0xF0) | (i % 2 == 0 ? 6 : 12));
      EXPECT_EQ(Sign(*key, hash), Sign(*reference, hash)) << "mode " << mode << ", " << i;
    }
    EXPECT_TRUE(SignsByCrt(*key, 512)) << mode;
  }
}

// The sizes whose primes have no modulus size of their own (3584 and 3840
// bits) and the largest keys, against OpenSSL's raw operation:
// LUMVARIN_SLOW_TESTS=1 (ctest label "slow").
TEST(RsaCrtTest, SlowLargeKeysSignAsOpenSsl) {
  if (std::getenv("LUMVARIN_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set LUMVARIN_SLOW_TESTS=1";
  std::mt19937_64 rng(3305);
  for (const Fixture f : {Fixture{"rsa-7168", 7168}, Fixture{"rsa-7680", 7680}, Fixture{"rsa-16384", 16384}}) {
    const PeerRsaKey peer = LoadPeerKey(f.name);
    const size_t B = static_cast<size_t>(f.bits) / 8;
    PrivateKey key = Imported(kAlgRsa1, f.bits, 3, PrivateBlob1(peer, B), 0);
    for (int i = 0; i < 2; ++i) {
      Bytes block = RandomBytes(rng, B);
      block[0] &= 0x3F;
      EXPECT_EQ(Sign(*key, Reversed(block)), Reversed(PeerSignRaw(peer, block))) << f.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace lumvarin::test
