/*
 * Checks what TRNG adds around a generator: the ready state, the order of argument checks,
 * parameter flags, failure handling and locking, also across a fork. FakeDrbg supplies predictable
 * blocks and takes its seeds from a ScriptedEntropy, so a test can make a chosen fill fail. Tests
 * call the public methods and then read the fake's counters through Generator() to see what was
 * really produced or consumed. Init has to succeed before output is served.
 */
#include "crypto/rng/trng.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tests/crypto/rng/rng_doubles.h"

namespace lumvarin::test {
namespace {

// A small deterministic generator over the scripted entropy source: Init
// draws 16 bytes, every chunk's reseed check draws 16 more once the interval
// is reached, each block is 16 stream bytes.
class FakeDrbg final : public TRandCache<4096> {
 public:
  static constexpr uint32_t kUnit = 16;
  static constexpr int kStrength = 99;
  static constexpr int kParamCount = 7;

  Status Instantiate(const uint8_t*, uint32_t) {
    uint8_t seed[16];
    const Status status = entropy.Get(seed, sizeof seed);
    if (status == kOk) counter = 1;
    return status;
  }
  Status ReseedIfDue() override {
    // With an interval of 3 the counter goes 1, 2, 3 over two checks, and the third check draws a
    // seed and sets it back to 1. An interval of 1 draws on each check, as does a counter of 0.
    if (counter != 0 && counter < interval) {
      ++counter;
      return kOk;
    }
    uint8_t seed[16];
    const Status status = entropy.Get(seed, sizeof seed);
    // A failed draw leaves the counter alone, so the next check finds the reseed still due.
    if (status == kOk) counter = 1;
    return status;
  }
  Status Update() override { return kOk; }
  Status ProduceBlock() override {
    if (produce_hook) produce_hook();
    // Appending stops at the cache's capacity, and produced advances only for bytes really stored,
    // so the stream has no gaps.
    for (uint32_t i = 0; i < kUnit && count_ < kCapacity; ++i) cache_[count_++] = StreamByte(produced++);
    return kOk;
  }
  Status SetParameter(uint32_t index, const uint8_t*, uint32_t length, uint32_t) {
    if (index == 5 && length == 8) return kOk;
    return kValueNotAcceptable;
  }
  uint64_t LargestRequest() const { return largest; }
  const uint8_t* AdditionalInput() const { return nullptr; }
  uint32_t AdditionalInputLength() const { return 0; }

  ScriptedEntropy entropy;
  uint64_t counter = 0;
  uint64_t interval = uint64_t{1} << 48;
  uint64_t largest = 65536;
  uint64_t produced = 0;
  // Run at the start of every block: a test holds a call there.
  std::function<void()> produce_hook;
};

using FakeRng = TRNG<FakeDrbg>;
constexpr RngAlgorithmId kFakeId = 0x07AB1234;

using FakeRngPtr = GeneratorPtr<FakeRng>;

FakeRngPtr MakeFake() { return FakeRngPtr(new FakeRng(kFakeId)); }

TEST(TrngTest, ObjectsAreAlignedAndKeepTheirIdentifier) {
  FakeRngPtr rng = MakeFake();
  ASSERT_NE(rng, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rng.get()) % 16, 0u);
  EXPECT_EQ(rng->GetAlgorithmId(), kFakeId);
  EXPECT_EQ(rng->GetStrength(), 99);
  EXPECT_EQ(rng->GetParamCount(), 7);
  EXPECT_EQ(rng->Flags(), 0u);
}

TEST(TrngTest, NotReadyIsReportedBeforeAnyArgumentCheck) {
  FakeRngPtr rng = MakeFake();
  uint8_t buf[4];
  EXPECT_EQ(rng->IsReady(), kNotInitialised);
  EXPECT_EQ(rng->Generate(nullptr, 0), kNotInitialised);
  EXPECT_EQ(rng->Generate(buf, 4), kNotInitialised);
  EXPECT_EQ(rng->GetByte(), 0);
  EXPECT_EQ(rng->GetBit(), 0);
  EXPECT_EQ(rng->Generator().FillCount(), 0u) << "nothing was produced while not ready";

  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  EXPECT_EQ(rng->IsReady(), kOk);
  EXPECT_EQ(rng->Flags(), FakeRng::kReadyBit);
  // Once the object is ready, a null buffer and a zero length are both refused with kNullPointer.
  EXPECT_EQ(rng->Generate(nullptr, 0), kNullPointer);
  EXPECT_EQ(rng->Generate(nullptr, 4), kNullPointer);
  EXPECT_EQ(rng->Generate(buf, 0), kNullPointer);
}

TEST(TrngTest, SetParamChecksIndexThenDataThenAsksTheGenerator) {
  FakeRngPtr rng = MakeFake();
  const uint8_t eight[8] = {};
  EXPECT_EQ(rng->SetParam(7, nullptr, 0, 0), kParamNotSupported);
  EXPECT_EQ(rng->SetParam(0xFFFFFFFFu, eight, 8, 0), kParamNotSupported);
  // Index 3 is below the parameter count of 7, so the check moves on to the null data; index 2
  // with data gets as far as SetParameter, which refuses it.
  EXPECT_EQ(rng->SetParam(3, nullptr, 8, 0), kNullPointer);
  EXPECT_EQ(rng->SetParam(2, eight, 8, 0), kValueNotAcceptable);
  EXPECT_EQ(rng->Flags(), 0u) << "refused parameters set no flag";
  EXPECT_EQ(rng->SetParam(5, eight, 8, 0), kOk);
  EXPECT_EQ(rng->Flags(), 1u << 5);
  EXPECT_EQ(rng->IsReady(), kNotInitialised);
}

TEST(TrngTest, GetBitAndGetByteEachTakeOneByteFromTheTop) {
  FakeRngPtr rng = MakeFake();
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  // Init leaves the cache empty, so this call produces one block of 16 and takes its last byte,
  // number 15. GetBit then takes number 14 without a new block.
  EXPECT_EQ(rng->GetByte(), StreamByte(15));
  EXPECT_EQ(rng->Generator().FillCount(), 15u);
  EXPECT_EQ(rng->GetBit(), StreamByte(14) & 1);
  EXPECT_EQ(rng->Generator().FillCount(), 14u);
}

TEST(TrngTest, FailedInitLeavesTheReadyBitAsItWas) {
  FakeRngPtr rng = MakeFake();
  rng->Generator().entropy.fail_on_fill = 1;
  EXPECT_EQ(rng->Init(nullptr, 0), kEntropyFailed);
  EXPECT_EQ(rng->IsReady(), kNotInitialised);

  rng->Generator().entropy.fail_on_fill = 0;
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  // Two fills have run by now, the failed one and the one that served Init, so this marks the
  // third. The drain below uses what Init left of the pool and needs no fill itself.
  rng->Generator().entropy.fail_on_fill = rng->Generator().entropy.fills + 1;
  std::vector<uint8_t> drain(1024 - 16);  // empty the pool so Init must refill
  ASSERT_EQ(rng->Generator().entropy.Get(drain.data(), static_cast<uint32_t>(drain.size())), kOk);
  EXPECT_EQ(rng->Init(nullptr, 0), kEntropyFailed);
  EXPECT_EQ(rng->IsReady(), kOk) << "a ready object stays ready";
}

TEST(TrngTest, FailingEntropySourceMakesGenerateServeNothing) {
  FakeRngPtr rng = MakeFake();
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  FakeDrbg& gen = rng->Generator();
  gen.interval = 1;  // every chunk reseeds
  gen.entropy.fail_on_fill = gen.entropy.fills + 1;
  // Without this only one fill would fail, and the second Generate below would get its seed and
  // succeed.
  gen.entropy.fail_forever = true;
  std::vector<uint8_t> drain(1024 - 16);
  ASSERT_EQ(gen.entropy.Get(drain.data(), static_cast<uint32_t>(drain.size())), kOk);

  std::vector<uint8_t> out(100, 0xAA);
  EXPECT_EQ(rng->Generate(out.data(), 100), kEntropyFailed);
  EXPECT_EQ(out, std::vector<uint8_t>(100, 0xAA));
  // The reseed check comes before any block is produced, so its failure leaves both the stream and
  // the caller's buffer untouched.
  EXPECT_EQ(gen.produced, 0u);
  EXPECT_EQ(gen.counter, 1u) << "the reseed stays due";
  EXPECT_EQ(rng->Generate(out.data(), 100), kEntropyFailed) << "and is tried again";
}

TEST(TrngTest, ThreadsSharingOneObjectAreSerialised) {
  FakeRngPtr rng = MakeFake();
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  constexpr int kThreads = 4, kRequests = 3000, kLength = 7;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      uint8_t buf[kLength];
      for (int i = 0; i < kRequests; ++i) {
        if (i % 3 == 0) {
          static_cast<void>(rng->GetByte());
          continue;
        }
        ASSERT_EQ(rng->Generate(buf, kLength), kOk);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each thread makes 1000 single-byte calls and 2000 requests of 7 bytes, 15000 bytes in all, so
  // four threads take 60000.
  const uint64_t served = uint64_t{kThreads} * (kRequests / 3 * 1 + (kRequests - kRequests / 3) * kLength);
  // Produced bytes no longer in the cache must have been served; a lost or doubled update of
  // either counter would break the equality.
  EXPECT_EQ(rng->Generator().produced - rng->Generator().FillCount(), served);
}

// A fork child that shares a generator object with its parent is not held by
// a thread of the parent that was inside a call of it at the fork (that
// thread does not exist in the child): the child's call is served at once.
TEST(TrngTest, ForkChildIsNotHeldByACallOfTheParentsThreads) {
  FakeRngPtr rng = MakeFake();
  ASSERT_EQ(rng->Init(nullptr, 0), kOk);
  // Each thread has its own copy, so the hook stops only the thread that sets it. The forking
  // thread's copy stays false, and the child's calls pass straight through.
  static thread_local bool holder = false;
  std::atomic<bool> inside{false}, release{false};
  rng->Generator().produce_hook = [&] {
    if (!holder) return;
    inside = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread thread([&] {
    holder = true;
    uint8_t out[32];
    EXPECT_EQ(rng->Generate(out, sizeof out), kOk);
  });
  while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t child = fork();
  if (child == 0) {
    // The alarm's default action kills the child by signal, so a hang shows as WIFEXITED being
    // false.
    alarm(5);  // held by the parent's call, the child would end here
    uint8_t out[32];
    // The second request shows that the first one gave the lock back.
    const bool served = rng->Generate(out, sizeof out) == kOk && rng->Generate(out, 1) == kOk;
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // process.
    _exit(served ? 0 : 3);
  }
  int status = 0;
  // The result is only stored here, because returning from the test before the join would destroy
  // a joinable thread and terminate the process. The test for child > 0 keeps a failed fork's -1
  // from making waitpid wait for any child.
  const bool waited = child > 0 && waitpid(child, &status, 0) == child;
  // Released only after the child has ended, so the parent's call is in progress for the child's
  // whole life.
  release = true;
  thread.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(WIFEXITED(status)) << "the child hung in the generator's lock";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  uint8_t out[8];
  EXPECT_EQ(rng->Generate(out, sizeof out), kOk) << "the parent's object goes on";
}

}  // namespace
}  // namespace lumvarin::test
