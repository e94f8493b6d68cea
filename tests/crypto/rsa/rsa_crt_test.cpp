// Signing by the Chinese remainder theorem in the thread modes 2 to 4: the
// signatures are word for word those of the full-exponent power (mode 0)
// and OpenSSL's m^d mod n, with the second half on a helper thread or on
// the caller, from the threads of an outer region, without threads at all;
// keys whose values do not agree release only signatures that pass their
// check, in every mode.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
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

// Keys imported with check 0 whose values do not agree, in every mode: a
// result whose s^e differs from m never leaves (kPrivateKeyInvalid, and the
// signature value holds zero, not the caller's earlier bytes), whichever
// power made it; one that passes is m^d mod n. CRT values that do not
// multiply to n are refused at import; other CRT values that are not the
// key's fail the check of the first signature, and the key then signs with
// d, its results checked in turn. A d right modulo p - 1 only gives, from
// the full exponent, an s with gcd(s^e - m, n) = p.
struct Disagreement {
  std::string what;
  Bytes blob;
  bool serialSigns;  // modes 0 and 1: d alone
  bool crtSigns;     // modes 2 to 4
  bool crtAtImport;  // modes 2 to 4 keep a CRT power
  bool crtKept;      // ... and still sign by it after the cases
};

std::vector<Disagreement> Disagreements(const PeerRsaKey& peer, size_t B) {
  // Field i of the format-1 blob after n and e: d, p, q, dP, dQ, qInv.
  auto at = [B](Bytes& blob, int i) { return blob.data() + B + 4 + static_cast<size_t>(i) * B; };
  auto damaged = [&](int field, uint8_t xorLow) {
    Bytes blob = PrivateBlob1(peer, B);
    (field < 0 ? blob.data() + B : at(blob, field))[0] ^= xorLow;  // field -1: the public exponent
    return blob;
  };
  auto withD = [&](const BIGNUM* add, unsigned long addWord, int xorDp) {
    BnPtr d(BN_dup(peer.d.get()));
    if (add != nullptr) BN_add(d.get(), d.get(), add);
    BN_add_word(d.get(), addWord);
    Bytes blob = PrivateBlob1(peer, B);
    const Bytes field = LittleEndian(d.get(), B);
    std::copy(field.begin(), field.end(), at(blob, 0));
    at(blob, 3)[0] ^= static_cast<uint8_t>(xorDp);
    return blob;
  };
  BnPtr pMinus1(BN_dup(peer.p.get()));
  BN_sub_word(pMinus1.get(), 1);
  return {
      {"dP off by 2", damaged(3, 2), true, true, true, false},
      {"dQ off by 2", damaged(4, 2), true, true, true, false},
      {"qInv off by 2", damaged(5, 2), true, true, true, false},
      {"e off by 2", damaged(-1, 2), false, false, true, false},
      {"p off by 2 (p q != n)", damaged(1, 2), true, true, false, false},
      {"d + (p - 1)", withD(pMinus1.get(), 0, 0), false, true, true, true},
      {"d + (p - 1), dP off by one", withD(pMinus1.get(), 0, 1), false, false, true, false},
      {"d + 2", withD(nullptr, 2, 0), false, true, true, true},
  };
}

// Signs c with the key into a signature value that held other bytes: the
// status, and the value afterwards.
Status SignOver(IDSPrivateKey& key, const Case& c, Bytes& value) {
  Signature sig = NewSignature(key);
  const Bytes earlier(static_cast<size_t>(sig->GetSize()), 0x5A);
  EXPECT_EQ(sig->Import(earlier.data(), static_cast<uint32_t>(earlier.size()), 0, 0), kOk);
  const uint8_t none = 0;
  const Status st =
      key.Sign(c.hash.empty() ? &none : c.hash.data(), static_cast<uint32_t>(c.hash.size()), sig.get());
  value = ExportOf(*sig, 0);
  return st;
}

void ExpectSigns(IDSPrivateKey& key, const Case& c, bool signs, const std::string& where) {
  Bytes value;
  const Status st = SignOver(key, c, value);
  if (signs) {
    EXPECT_EQ(st, kOk) << where << ", " << c.what;
    EXPECT_EQ(value, c.want) << where << ", " << c.what;
  } else {
    EXPECT_EQ(st, kPrivateKeyInvalid) << where << ", " << c.what;
    EXPECT_EQ(value, Bytes(c.want.size(), 0)) << where << ", " << c.what << ": a signature was left";
  }
}

// One disagreeing key in one mode: every case, then a clone's first.
void CheckDisagreement(const Disagreement& d, int mode, int bits, const std::vector<Case>& cases,
                       const std::string& where) {
  const bool crtMode = mode >= 2;
  const bool signs = crtMode ? d.crtSigns : d.serialSigns;
  PrivateKey key = Imported(kAlgRsa1, bits, mode, d.blob, 0);
  EXPECT_EQ(SignsByCrt(*key, bits), crtMode && d.crtAtImport) << where;
  for (const Case& c : cases) ExpectSigns(*key, c, signs, where);
  EXPECT_EQ(SignsByCrt(*key, bits), crtMode && d.crtKept) << where;
  IDSPrivateKey* raw = nullptr;
  ASSERT_EQ(key->Clone(&raw), kOk);
  PrivateKey copy(raw);
  ExpectSigns(*copy, cases.back(), signs, where + ", clone");
}

// The random representatives: their powers by wrong values fail the check.
// The edge cases may not (0, 1 and n - 1 are their own powers; a multiple
// of p powers to 0 mod p whatever dP, and q to 0 mod q and right mod p with
// a d right modulo p - 1): such a power passes, so it is the signature
// m^d mod n and may leave.
std::vector<Case> CasesThatShowWrongValues(const PeerRsaKey& peer, size_t B, std::mt19937_64& rng) {
  std::vector<Case> cases = Cases(peer, B, rng);
  std::erase_if(cases, [](const Case& c) { return c.what.rfind("random", 0) != 0; });
  return cases;
}

struct DisagreementTable {
  PeerRsaKey peer = LoadPeerKey("rsa-2048");
  static constexpr int kBits = 2048;
  std::mt19937_64 rng{3303};
  std::vector<Case> cases = CasesThatShowWrongValues(peer, kBits / 8, rng);
  std::vector<Disagreement> rows = Disagreements(peer, kBits / 8);
};

// Both halves on the caller: no helper may run.
TEST(RsaCrtTest, DisagreeingValuesReleaseOnlyCheckedSignaturesOnTheCaller) {
  const DisagreementTable t;
  SetHelperThreadsAllowed(false);
  const HelperCounters before = GetHelperCounters();
  for (const Disagreement& d : t.rows) {
    for (int mode = 0; mode <= 4; ++mode) {
      CheckDisagreement(d, mode, t.kBits, t.cases, d.what + ", mode " + std::to_string(mode));
    }
  }
  const HelperCounters after = GetHelperCounters();
  SetHelperThreadsAllowed(true);
  EXPECT_EQ(after.claimedByHelper, before.claimedByHelper);
}

// The q half of the first signature (the one by the CRT) on a helper: the
// key is imported again until a helper has claimed that half, for a few
// seconds at most on a loaded machine.
TEST(RsaCrtTest, DisagreeingValuesReleaseOnlyCheckedSignaturesWithTheHelper) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "one processor: no helper is made";
  }
  TeamAtEverySize helperAtEverySize(RsaCrtHelper());
  const DisagreementTable t;
  for (const Disagreement& d : t.rows) {
    for (int mode = 2; mode <= 4 && d.crtAtImport; ++mode) {
      const std::string where = d.what + ", mode " + std::to_string(mode) + ", helper";
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      bool claimed = false;
      while (!claimed && std::chrono::steady_clock::now() < end) {
        PrivateKey key = Imported(kAlgRsa1, t.kBits, mode, d.blob, 0);
        const uint64_t before = GetHelperCounters().claimedByHelper;
        ExpectSigns(*key, t.cases.back(), d.crtSigns, where);
        claimed = GetHelperCounters().claimedByHelper > before;
        if (claimed) {
          for (const Case& c : t.cases) ExpectSigns(*key, c, d.crtSigns, where);
        }
      }
      EXPECT_TRUE(claimed) << where << ": no helper claimed the q half";
    }
  }
}

// p and q swapped with their exponents (qInv is then q^-1 mod p of the
// other order): signs correctly either way.
TEST(RsaCrtTest, SwappedPrimesSignAsTheKey) {
  std::mt19937_64 rng(3306);
  const PeerRsaKey peer = LoadPeerKey("rsa-1024");
  constexpr size_t B = 128;
  const std::vector<Case> cases = Cases(peer, B, rng);
  auto at = [](Bytes& blob, int i) { return blob.data() + B + 4 + static_cast<size_t>(i) * B; };
  Bytes swapped = PrivateBlob1(peer, B);
  std::swap_ranges(at(swapped, 1), at(swapped, 1) + B, at(swapped, 2));
  std::swap_ranges(at(swapped, 3), at(swapped, 3) + B, at(swapped, 4));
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
