#include "crypto/sig/dstu4145_verify.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "crypto/core/released.h"
#include "crypto/mp/sizes.h"
#include "crypto/rng/test_rng.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"

namespace lumvarin {
namespace {

using Bytes = std::vector<uint8_t>;

// The DSTU 4145 degrees in the order of the curve table.
constexpr auto& kDegrees = kDstu4145Degrees;

// A key pair on the curve of degree m, one signature of hash, and their
// byte forms as a host receives them.
struct Signed {
  Bytes point;  // compressed
  Bytes rs;     // r || s, little-endian halves
  Bytes hash;
};

Signed SignOn(int m, uint32_t seed) {
  RngPtr rng(new CSimpleRand(MakeRngId(kRngTestSimple, 0)));
  const uint8_t seed_bytes[4] = {static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8), 0, 1};
  EXPECT_EQ(rng->Init(seed_bytes, 4), kOk);
  IDSPrivateKey* raw_key = nullptr;
  EXPECT_EQ(CreateSigner(kAlgDstu4145, rng.get(), m, 0, 0, &raw_key), kOk);
  Released<IDSPrivateKey> key(raw_key);
  IDSPublicKey* raw_pub = nullptr;
  ISignature* raw_sig = nullptr;
  Signed out;
  out.hash.resize(32);
  for (size_t i = 0; i < out.hash.size(); ++i) out.hash[i] = static_cast<uint8_t>(seed + 7 * i);
  EXPECT_EQ(key->GenerateKey(), kOk);
  EXPECT_EQ(key->DerivePublicKey(&raw_pub), kOk);
  Released<IDSPublicKey> pub(raw_pub);
  EXPECT_EQ(key->CreateSignature(&raw_sig), kOk);
  Released<ISignature> sig(raw_sig);
  EXPECT_EQ(key->PrepareSign(), kOk);
  EXPECT_EQ(key->Sign(out.hash.data(), 32, sig.get()), kOk);
  out.point.resize(128);
  uint32_t len = static_cast<uint32_t>(out.point.size());
  EXPECT_EQ(pub->ExportKey(out.point.data(), &len, kPointCompressed), kOk);
  out.point.resize(len);
  out.rs.resize(static_cast<size_t>(sig->GetSize()));
  len = static_cast<uint32_t>(out.rs.size());
  EXPECT_EQ(sig->Export(out.rs.data(), &len, 0, 0), kOk);
  return out;
}

Status Check(int m, const Bytes& point, const Bytes& hash, const Bytes& rs) {
  return VerifyDstu4145Hash(m, point.data(), static_cast<uint32_t>(point.size()), hash.data(),
                            static_cast<uint32_t>(hash.size()), rs.data(),
                            static_cast<uint32_t>(rs.size()));
}

// On every curve of the table: the signature holds, and a changed hash, r,
// s or key makes it fail, against a second key both before and after the
// first key is remembered as validated.
TEST(VerifyDstu4145Hash, VerifiesOnEveryCurveAndRefusesChanges) {
  for (int m : kDegrees) {
    const Signed a = SignOn(m, 0x101u + m);
    const Signed b = SignOn(m, 0x202u + m);
    EXPECT_EQ(Check(m, a.point, a.hash, a.rs), kOk) << m;
    EXPECT_EQ(Check(m, a.point, a.hash, a.rs), kOk) << m << " (point seen before)";
    EXPECT_EQ(Check(m, b.point, a.hash, a.rs), kSignatureInvalid) << m;
    EXPECT_EQ(Check(m, b.point, b.hash, b.rs), kOk) << m;
    Bytes hash = a.hash;
    hash[3] ^= 0x10;
    EXPECT_EQ(Check(m, a.point, hash, a.rs), kSignatureInvalid) << m;
    Bytes rs = a.rs;
    rs[0] ^= 1;  // r
    EXPECT_NE(Check(m, a.point, a.hash, rs), kOk) << m;
    rs = a.rs;
    rs[rs.size() / 2] ^= 1;  // s
    EXPECT_NE(Check(m, a.point, a.hash, rs), kOk) << m;
  }
}

// The one call answers as the key objects do for points and values they
// refuse; a refused point is never remembered.
TEST(VerifyDstu4145Hash, RefusalsMatchTheKeyObjects) {
  const Signed a = SignOn(257, 0x55);
  IDSPrivateKey* raw_key = nullptr;
  ASSERT_EQ(CreateSigner(kAlgDstu4145, nullptr, 257, 0, 0, &raw_key), kOk);
  Released<IDSPrivateKey> key(raw_key);
  IDSPublicKey* raw_pub = nullptr;
  ASSERT_EQ(key->CreatePublicKey(&raw_pub), kOk);
  Released<IDSPublicKey> pub(raw_pub);

  const Bytes zero_point(a.point.size(), 0);
  Bytes wide = a.point;
  wide.back() |= 0x80;  // a bit above x^256: not a canonical coordinate
  for (const Bytes& point : {zero_point, wide}) {
    const Status expected =
        pub->ImportKey(point.data(), static_cast<uint32_t>(point.size()), 1, 0);
    ASSERT_NE(expected, kOk);
    EXPECT_EQ(Check(257, point, a.hash, a.rs), expected);
    EXPECT_EQ(Check(257, point, a.hash, a.rs), expected) << "refused twice";
  }
  const Bytes odd_rs(a.rs.begin(), a.rs.end() - 1);
  EXPECT_EQ(Check(257, a.point, a.hash, odd_rs), kOptionNotAccepted);
  EXPECT_EQ(Check(257, a.point, a.hash, Bytes(a.rs.size(), 0)), kOutOfRange);
  EXPECT_EQ(Check(256, a.point, a.hash, a.rs), kSizeNotSupported);
  EXPECT_EQ(VerifyDstu4145Hash(257, nullptr, 33, a.hash.data(), 32, a.rs.data(), 66),
            kNullPointer);
}

// Threads verifying on the shared parameters of one curve, with two keys in
// turn, all get the right answers.
TEST(VerifyDstu4145Hash, ConcurrentCallsShareTheParameters) {
  const Signed a = SignOn(163, 0x77);
  const Signed b = SignOn(163, 0x78);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const Signed& s = (i + t) % 2 == 0 ? a : b;
        const Signed& other = (i + t) % 2 == 0 ? b : a;
        if (Check(163, s.point, s.hash, s.rs) != kOk) ++wrong[t];
        if (Check(163, other.point, s.hash, s.rs) != kSignatureInvalid) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

// A process that exits while other threads still verify (a server leaving
// on a signal handler's exit()): the shared parameters and remembered keys
// are still there for the calls that run on, so the process ends cleanly
// rather than in a use of a destroyed object.
TEST(VerifyDstu4145Hash, ExitWhileOtherThreadsVerify) {
  const Signed a = SignOn(163, 0x79);
  const Signed b = SignOn(163, 0x7A);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> calls{0};
      for (int t = 0; t < 3; ++t) {
        // Detached: they are still calling when exit() destroys the statics.
        std::thread([&, t] {
          for (int i = t;; ++i) {
            const Signed& s = i % 2 == 0 ? a : b;
            if (Check(163, s.point, s.hash, s.rs) != kOk) _exit(3);
            calls.fetch_add(1);
          }
        }).detach();
      }
      while (calls.load() < 30) std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
}

// A fork child verifies while threads of the parent verify with two keys in
// turn (each call takes the shared curve's lock, and a change of key writes
// the remembered key under it): a lock that a thread of the parent held at
// the fork does not exist for the child, which gets the right answers at
// once, every time.
TEST(VerifyDstu4145Hash, ForkChildVerifiesWhileParentThreadsVerify) {
  const Signed a = SignOn(163, 0x7B);
  const Signed b = SignOn(163, 0x7C);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; !stop.load(); ++i) {
        const Signed& s = i % 2 == 0 ? a : b;
        if (Check(163, s.point, s.hash, s.rs) != kOk) wrong.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  }
  while (calls.load() < 30) std::this_thread::sleep_for(std::chrono::microseconds(50));
  int hung = 0, failed = 0, children = 0;
  // At least 100 children however slow the machine (the sanitizer build
  // beside the whole suite makes fewer than 100 in 6 s), up to 2000 or 6 s.
  const auto start = std::chrono::steady_clock::now();
  const auto in_time = [&](std::chrono::seconds limit) {
    return std::chrono::steady_clock::now() - start < limit;
  };
  while (hung + failed == 0 && children < 2000 &&
         (children < 100 ? in_time(std::chrono::seconds(120)) : in_time(std::chrono::seconds(6)))) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(2);  // a lock of the parent's threads would hold the child here
      const bool right = Check(163, a.point, a.hash, a.rs) == kOk &&
                         Check(163, b.point, b.hash, b.rs) == kOk &&
                         Check(163, a.point, b.hash, b.rs) == kSignatureInvalid;
      _exit(right ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ++children;
    if (WIFSIGNALED(status)) ++hung;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(hung, 0) << "of " << children << " children";
  EXPECT_EQ(failed, 0) << "of " << children << " children";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(children, 100);
}

}  // namespace
}  // namespace lumvarin
