// Making and releasing rings: the factories' checks, allocation failure,
// release through either interface, and the wipes of a stored exponent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "crypto/ring/ring.h"
#include "tests/crypto/ring/ring_support.h"

// The aligned allocation every ring goes through, counted, and failing on
// request. All forms are replaced so that every pairing stays consistent.
namespace {
// One-shot switch: the nothrow aligned new swaps it back to 0 as it reads it, so one request fails
// and the next one goes through. The throwing form does not look at it.
std::atomic<int> g_fail_next{0};
// Both counters run for the whole process and see the aligned forms alone, since plain new and
// delete are not replaced. Tests compare differences, not absolute values.
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};

void* AlignedAlloc(std::size_t size, std::align_val_t al) noexcept {
  const std::size_t a = static_cast<std::size_t>(al);
  ++g_allocs;
  // std::aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded
  // up: 100 bytes at alignment 64 give (100 + 63) / 64 * 64 = 128.
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}
void AlignedFree(void* p) noexcept {
  // Deleting null releases no block, so it must not count as a free.
  if (p == nullptr) return;
  ++g_frees;
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  // An injected failure returns before AlignedAlloc, so g_allocs does not move for it.
  if (g_fail_next.exchange(0) != 0) return nullptr;
  return AlignedAlloc(size, al);
}
void* operator new(std::size_t size, std::align_val_t al) {
  void* p = AlignedAlloc(size, al);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Every aligned delete has to end in std::free, because the blocks come from std::aligned_alloc;
// the size and alignment arguments are not needed for that.
void operator delete(void* p, std::align_val_t) noexcept { AlignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { AlignedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { AlignedFree(p); }

namespace lumvarin {
namespace {

using namespace test;
constexpr unsigned kN = 2048;
using Pre = Serial<TIntMontRingPre, kN>;
using Mont = Serial<TIntMontRing, kN>;
using Plain = Serial<TIntRing, kN>;
using Owner = RingOwner<kN, TLargeNum<kN>>;

Reg<kN> OddModulus(std::mt19937_64& rng) { return MakeModulus<kN>(rng, {"full", kN}, true); }

TEST(RingFactory, RefusesModuliARingCannotUse) {
  Reg<kN> zero, one, even, too_long;
  one[0] = 1;
  even[0] = 10;
  even[20] = 3;
  // Word 64 is the first above the 2048-bit width, so this is 2^2048 + 1. It is odd, which leaves
  // the length as the only ground for refusal.
  too_long[kN / 32] = 1;
  too_long[0] = 1;
  Reg<kN> e;
  e[0] = 3;
  struct Case {
    const char* name;
    const Reg<kN>* n;
    Status montgomery;
    Status plain;
  } cases[] = {{"zero", &zero, kValueNotAcceptable, kValueNotAcceptable},
               {"one", &one, kValueNotAcceptable, kValueNotAcceptable},
               {"even", &even, kValueNotAcceptable, kOk},
               {"2^N or more", &too_long, kOutOfRange, kOutOfRange}};
  for (const Case& c : cases) {
    // One owner passes through all three factory calls. For the even modulus the Montgomery
    // factories must leave it empty and the plain one must then fill it.
    Owner owner;
    owner.reset(new Plain(*c.n));  // a stale owner is emptied on failure
    EXPECT_EQ(Pre::Create(*c.n, e, owner), c.montgomery) << c.name;
    EXPECT_EQ(owner, nullptr) << c.name;
    EXPECT_EQ(MakeRing<Mont>(*c.n, owner), c.montgomery) << c.name;
    EXPECT_EQ(owner == nullptr, c.montgomery != kOk) << c.name;
    EXPECT_EQ(MakeRing<Plain>(*c.n, owner), c.plain) << c.name;
    EXPECT_EQ(owner == nullptr, c.plain != kOk) << c.name;
    EXPECT_EQ(CheckRingModulus(*c.n, true), c.montgomery) << c.name;
  }
}

TEST(RingFactory, AllocationFailureLeavesAnEmptyOwner) {
  std::mt19937_64 rng(1701);
  const Reg<kN> n = OddModulus(rng);
  Reg<kN> e;
  e[0] = 65537;
  Owner owner;
  // This ring has to exist first: the failing Create below must empty an owner that really held
  // something.
  ASSERT_EQ(Pre::Create(n, e, owner), kOk);
  g_fail_next = 1;
  EXPECT_EQ(Pre::Create(n, e, owner), kNoMemory);
  EXPECT_EQ(owner, nullptr);
  g_fail_next = 1;
  EXPECT_EQ(MakeRing<Mont>(n, owner), kNoMemory);
  EXPECT_EQ(owner, nullptr);
  // Disarms the switch in case a factory returned without reaching the nothrow new; otherwise the
  // failure would hit an allocation of a later test.
  g_fail_next = 0;
}

// Released through IRing or through the reducer base: one block back, once.
TEST(RingRelease, EitherInterfaceFreesTheWholeRingOnce) {
  std::mt19937_64 rng(1702);
  Reg<kN> e;
  e[0] = 3;
  for (int through_reducer = 0; through_reducer < 2; ++through_reducer) {
    const long allocs = g_allocs, frees = g_frees;
    Owner owner;
    ASSERT_EQ(Pre::Create(OddModulus(rng), e, owner), kOk);
    EXPECT_EQ(g_allocs - allocs, 1);
    if (through_reducer) {
      // release() gives up ownership, so the owner cannot delete the ring a second time. The cast
      // goes to the complete type and then converts to the reducer base, so the delete below
      // depends on a virtual destructor to hand back the start of the whole block. A failed cast
      // would delete null and show up as 0 frees.
      IReducer<kN, TLargeNum<kN>>* reducer = dynamic_cast<Pre*>(owner.release());
      delete reducer;
    } else {
      owner.reset();
    }
    EXPECT_EQ(g_frees - frees, 1) << (through_reducer ? "reducer" : "ring");
  }
  // The largest ring of all, too.
  using Big = Serial<TIntMontRingPre, 16384>;
  RingOwner<16384, TLargeNum<16384>> big;
  Reg<16384> n;
  n[0] = 0x1235;
  // Bit 31 of word 511 is bit 16383, so the modulus fills the register; the low word 0x1235 keeps
  // it odd.
  n[511] = 0x80000000u;
  // Read before Create, so a block freed during construction would also break the count of one.
  const long frees = g_frees;
  ASSERT_EQ(Big::Create(n, Reg<16384>{}, big), kOk);
  big.reset();
  EXPECT_EQ(g_frees - frees, 1);
}

// A view into a ring's secret fields (the ring is built in place).
struct PrePeek : Pre {
  using Pre::Pre;
  std::span<const uint8_t> Field(const void* f, size_t size) const {
    return {static_cast<const uint8_t*>(f), size};
  }
  // Byte distance from the start of the object. The test takes these while the ring is alive and
  // applies them to the raw buffer afterwards, when the members themselves may no longer be
  // accessed.
  size_t Offset(const void* f) const {
    return static_cast<size_t>(static_cast<const uint8_t*>(f) - reinterpret_cast<const uint8_t*>(this));
  }
  size_t DigitsAt() const { return Offset(digits); }
  size_t TableAt() const { return Offset(powerTable); }
  size_t CopyAt() const { return Offset(powExponent.words); }
  size_t ExponentAt() const { return Offset(exponent.words); }
  static constexpr size_t kDigits = sizeof(digits);
  static constexpr size_t kTable = sizeof(powerTable);
  static constexpr size_t kReg = sizeof(TBigReg<kN>);
};

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(RingRelease, StoredExponentDigitsAndTableAreWiped) {
  std::mt19937_64 rng(1703);
  const Reg<kN> n = OddModulus(rng);
  Reg<kN> d;
  RandomBits(rng, std::span<uint32_t>(d.words, kN / 32), kN - 1);
  // The storage belongs to the test and not to the allocator, so its bytes can still be read once
  // the destructor has run.
  alignas(16) static uint8_t buffer[sizeof(PrePeek)];
  auto* ring = ::new (static_cast<void*>(buffer)) PrePeek(n, d);
  const size_t digits = ring->DigitsAt();
  const size_t table = ring->TableAt();
  const size_t copy = ring->CopyAt();
  const size_t stored = ring->ExponentAt();
  // Static storage starts out as zeros, so without these two checks a field that was never filled,
  // or a wrong offset, would pass the wipe checks below.
  ASSERT_FALSE(AllZero(buffer + digits, PrePeek::kDigits));
  ASSERT_FALSE(AllZero(buffer + stored, PrePeek::kReg));
  // After a power the table holds nothing of it.
  Reg<kN> x = RandomBelow<kN>(rng, n), out;
  ring->PowStored(x, out);
  EXPECT_TRUE(AllZero(buffer + table, PrePeek::kTable)) << "table wiped after the power";
  // A new exponent: the old digits do not survive under the new ones.
  ring->Pow(x, Reg<kN>{}, out);
  // Exponent 0 has no digits to write, so any nonzero byte here would be left over from d.
  EXPECT_TRUE(AllZero(buffer + digits, PrePeek::kDigits)) << "digits of exponent 0: none";
  // The previous call left the digits at zero; a power with d comes last so that the destructor
  // has something to wipe.
  ring->Pow(x, d, out);
  ring->~PrePeek();  // destruction without release, as for a ring in place
  EXPECT_TRUE(AllZero(buffer + digits, PrePeek::kDigits)) << "digits";
  EXPECT_TRUE(AllZero(buffer + table, PrePeek::kTable)) << "table";
  EXPECT_TRUE(AllZero(buffer + copy, PrePeek::kReg)) << "exponent copy";
  EXPECT_TRUE(AllZero(buffer + stored, PrePeek::kReg)) << "stored exponent";
}

}  // namespace
}  // namespace lumvarin
