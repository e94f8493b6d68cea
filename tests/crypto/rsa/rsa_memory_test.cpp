// What RSA objects leave behind in memory, and how they answer when memory
// runs out. This test binary's 16-byte-aligned allocation functions (the
// ones every library object comes from) can show a block's bytes at the
// moment it is freed and can refuse one allocation of a chosen size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/mp/large_num.h"
#include "crypto/rng/test_rng.h"
#include "crypto/rsa/rsa_rings.h"
#include "tests/crypto/rsa/rsa_peer.h"
#include "tests/crypto/rsa/rsa_test_util.h"

namespace {

struct AllocationProbe {
  const void* watched = nullptr;  // a block to copy when it is freed
  size_t watchedSize = 0;
  std::vector<uint8_t> lastBytes;  // its bytes just before the free
  bool freed = false;
  size_t refuseSize = 0;  // the next aligned allocation of this size fails
};
AllocationProbe probe;

void* Allocate(std::size_t size, std::align_val_t align) noexcept {
  if (probe.refuseSize != 0 && size == probe.refuseSize) {
    probe.refuseSize = 0;
    return nullptr;
  }
  const size_t a = std::max(static_cast<size_t>(align), sizeof(void*));
  return std::aligned_alloc(a, (std::max<size_t>(size, 1) + a - 1) / a * a);
}

void Free(void* p) noexcept {
  if (p != nullptr && p == probe.watched) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    probe.lastBytes.assign(bytes, bytes + probe.watchedSize);
    probe.freed = true;
    probe.watched = nullptr;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size, std::align_val_t align) {
  void* p = Allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return Allocate(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  void* p = Allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return Allocate(size, align);
}
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }

namespace lumvarin::test {
namespace {

constexpr unsigned N = 1024;
using Num = TLargeNum<N>;
using Signer = TRSA1Signer<N, Num>;
using Ring = RsaSigningRing<N, Num>;

const PeerRsaKey& Key() {
  static const PeerRsaKey key = LoadPeerKey("rsa-1024");
  return key;
}

PrivateKey Keyed(const PeerRsaKey& peer) {
  PrivateKey key = MakeRsaKey(kAlgRsa1, N);
  const Bytes blob = PrivateBlob1(peer, N / 8);
  EXPECT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 1), kOk);
  return key;
}

// Starts watching the signing ring of key; returns where its digits lie.
std::pair<size_t, size_t> WatchRing(const IDSPrivateKey& key) {
  const auto* ring = dynamic_cast<const Ring*>(dynamic_cast<const Signer&>(key).SigningRing());
  EXPECT_NE(ring, nullptr);
  const void* block = dynamic_cast<const void*>(ring);
  probe = {};
  probe.watched = block;
  probe.watchedSize = sizeof(Ring);
  const auto digits = ring->GetDigits();
  EXPECT_GT(digits.size(), 100u);
  EXPECT_TRUE(std::any_of(digits.begin(), digits.end(), [](int8_t v) { return v != 0; }));
  return {static_cast<size_t>(reinterpret_cast<const uint8_t*>(digits.data()) -
                              static_cast<const uint8_t*>(block)),
          digits.size()};
}

// The freed ring holds no digit and no trace of d.
void ExpectRingWiped(std::pair<size_t, size_t> digits, const PeerRsaKey& peer) {
  ASSERT_TRUE(probe.freed);
  const std::vector<uint8_t>& bytes = probe.lastBytes;
  EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<long>(digits.first),
                          bytes.begin() + static_cast<long>(digits.first + digits.second),
                          [](uint8_t v) { return v == 0; }));
  const Bytes full = LittleEndian(peer.d.get(), N / 8);
  const Bytes d(full.begin(), full.begin() + 16);
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), d.begin(), d.end()), bytes.end());
}

TEST(RsaMemoryTest, ReleaseWipesTheSigningRing) {
  PrivateKey key = Keyed(Key());
  const auto digits = WatchRing(*key);
  key.reset();
  ExpectRingWiped(digits, Key());
}

TEST(RsaMemoryTest, ANewKeyWipesTheOldRing) {
  PrivateKey key = Keyed(Key());
  const auto digits = WatchRing(*key);
  const Bytes other = PrivateBlob1(LoadPeerKey("rsa-1024-e3"), N / 8);
  ASSERT_EQ(key->ImportKey(other.data(), static_cast<uint32_t>(other.size()), 1, 1), kOk);
  ExpectRingWiped(digits, Key());
}

TEST(RsaMemoryTest, NoMemoryForARingLeavesEverythingAsItWas) {
  PrivateKey key = Keyed(Key());
  const Bytes before = ExportOf(*key, 1);
  const auto* ring = dynamic_cast<const Signer&>(*key).SigningRing();
  // A new key whose ring cannot be made.
  const Bytes other = PrivateBlob1(LoadPeerKey("rsa-1024-e3"), N / 8);
  probe = {};
  probe.refuseSize = sizeof(Ring);
  EXPECT_EQ(key->ImportKey(other.data(), static_cast<uint32_t>(other.size()), 1, 1), kNoMemory);
  EXPECT_EQ(ExportOf(*key, 1), before);
  EXPECT_EQ(dynamic_cast<const Signer&>(*key).SigningRing(), ring);
  // A copy whose ring cannot be made is not handed out.
  IDSPrivateKey* copy = reinterpret_cast<IDSPrivateKey*>(&probe);
  probe.refuseSize = sizeof(Ring);
  EXPECT_EQ(key->Clone(&copy), kNoMemory);
  EXPECT_EQ(copy, nullptr);
  // Objects themselves.
  probe.refuseSize = sizeof(Signer);
  EXPECT_EQ(key->Clone(&copy), kNoMemory);
  EXPECT_EQ(copy, nullptr);
  IDSPublicKey* pub = nullptr;
  probe.refuseSize = sizeof(TRSA1Verifier<N, Num>);
  EXPECT_EQ(key->DerivePublicKey(&pub), kNoMemory);
  EXPECT_EQ(pub, nullptr);
  probe.refuseSize = sizeof(TRSA1Verifier<N, Num>);
  EXPECT_EQ(key->CreatePublicKey(&pub), kNoMemory);
  ISignature* sig = nullptr;
  probe.refuseSize = sizeof(TIFSignature<N>);
  EXPECT_EQ(key->CreateSignature(&sig), kNoMemory);
  EXPECT_EQ(sig, nullptr);
  IDSPrivateKey* made = nullptr;
  probe.refuseSize = sizeof(Signer);
  EXPECT_EQ(CreateIFSigner(kAlgRsa1, TestGenerator(), N, 0, 0, &made), kNoMemory);
  EXPECT_EQ(made, nullptr);
  probe = {};
  // The key still signs like OpenSSL.
  std::mt19937_64 rng(2411);
  Bytes block = RandomBytes(rng, N / 8);
  block[0] &= 0x3F;
  Signature s = NewSignature(*key);
  const Bytes hash = Reversed(block);
  ASSERT_EQ(key->Sign(hash.data(), N / 8, s.get()), kOk);
  EXPECT_EQ(ExportOf(*s, 1), PeerSignRaw(Key(), block));
}

// Key generation that cannot allocate its signing ring, serial or with the
// ring built in a section beside qInv: kNoMemory, the imported key kept
// whole (numbers, ring, flag), no half key.
TEST(RsaMemoryTest, NoMemoryForAGeneratedKeysRingLeavesEverythingAsItWas) {
  RngPtr rng(new CSimpleRand(MakeRngId(kRngTestSimple, 0)));
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    PrivateKey key = MakeRsaKey(kAlgRsa1, N, mode, rng.get());
    const Bytes blob = PrivateBlob1(Key(), N / 8);
    ASSERT_EQ(key->ImportKey(blob.data(), static_cast<uint32_t>(blob.size()), 1, 1), kOk);
    const Bytes before = ExportOf(*key, 1);
    const auto* ring = dynamic_cast<const Signer&>(*key).SigningRing();
    probe = {};
    probe.refuseSize = sizeof(Ring);
    EXPECT_EQ(key->GenerateKey(), kNoMemory);
    EXPECT_EQ(probe.refuseSize, 0u) << "the ring's allocation was refused";
    EXPECT_EQ(ExportOf(*key, 1), before);
    EXPECT_EQ(dynamic_cast<const Signer&>(*key).SigningRing(), ring);
    EXPECT_TRUE(dynamic_cast<const Signer&>(*key).HasKey());
    // The next generation, with memory, makes a key.
    ASSERT_EQ(key->GenerateKey(), kOk);
    EXPECT_NE(ExportOf(*key, 1), before);
  }
}

}  // namespace
}  // namespace lumvarin::test
