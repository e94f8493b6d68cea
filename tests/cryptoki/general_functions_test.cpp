#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "card/host_verification.h"
#include "crypto/core/helper_thread.h"
#include "pkcs11/pkcs11.h"
#include "tests/cryptoki/module_fixture.h"
#include "tests/support/dstu_keys.h"
#include "tests/support/thread_count.h"

namespace lumvarin::test {
namespace {

using Initialize = ModuleTest;

TEST_F(Initialize, FinalizeWithoutInitializeDoesNothing) {
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(State().init_count, 0u);
  EXPECT_EQ(factory_calls, 0);
}

TEST_F(Initialize, IsCountedAndEachCallMakesFreshDevices) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const DeviceList first = State().devices;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->GetType(), kDeviceTypeBrevanta);
  EXPECT_EQ(first[1]->GetType(), kDeviceTypeGeneric);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(State().init_count, 2u);
  EXPECT_EQ(factory_calls, 2);
  EXPECT_NE(State().devices[0], first[0]);
  EXPECT_TRUE(State().initialised);

  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(State().init_count, 1u);
  EXPECT_TRUE(State().initialised);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(State().init_count, 0u);
  EXPECT_FALSE(State().initialised);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(State().init_count, 0u);
}

TEST_F(Initialize, RefusedWhileASessionIsOpenButDevicesAreStillBuilt) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const DeviceList devices = State().devices;
  auto session = AddSession(257);
  State().context_flag = ModuleState::kContextUp;

  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(factory_calls, 2);
  EXPECT_EQ(State().devices, devices);
  EXPECT_EQ(State().init_count, 1u);
  EXPECT_EQ(State().context_flag, ModuleState::kContextUp);
  ASSERT_EQ(State().sessions.count(session->handle), 1u);
  EXPECT_EQ(session->handle, State().sessions.begin()->first);
}

TEST_F(Initialize, RefusesReservedPointerWithoutSideEffects) {
  int reserved = 0;
  CK_C_INITIALIZE_ARGS args{};
  args.pReserved = &reserved;
  EXPECT_EQ(C_Initialize(&args), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(factory_calls, 0);
  EXPECT_EQ(State().init_count, 0u);

  args.pReserved = nullptr;
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(C_Initialize(&args), CKR_OK);
  EXPECT_EQ(State().init_count, 1u);
}


// With CKF_LIBRARY_CANT_CREATE_OS_THREADS the module makes no thread: the
// host verification runs both halves on the calling thread (no thread is
// added to the process, no half goes to an existing helper) until the last
// C_Finalize; an initialisation without the flag allows helpers again.
TEST_F(Initialize, LibraryThatMayNotCreateThreadsMakesNone) {
  const std::vector<KnownSignature> known = KnownSignatures(257);
  ASSERT_FALSE(known.empty());
  const KnownSignature& k = known.front();
  auto verify = [&] {
    return VerifyCardSignature(k.ec_point, std::span<const uint8_t, 32>(k.hash.data(), 32), k.signature);
  };
  for (const CK_FLAGS flags : {CKF_LIBRARY_CANT_CREATE_OS_THREADS,
                               CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK}) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = flags;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);  // a nested one without the flag changes nothing
    const size_t threads = ThreadsOfThisProcess();
    const HelperCounters before = GetHelperCounters();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(verify(), CKR_OK);
    EXPECT_EQ(ThreadsOfThisProcess(), threads) << flags;
    EXPECT_EQ(GetHelperCounters().threadsMade, before.threadsMade);
    EXPECT_EQ(GetHelperCounters().claimedByHelper, before.claimedByHelper);
    EXPECT_FALSE(HelperThreadsAllowed());
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(HelperThreadsAllowed());
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(HelperThreadsAllowed());
  }
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(HelperThreadsAllowed());
  EXPECT_EQ(verify(), CKR_OK);
}

TEST_F(Initialize, StopsCountingAtTheNestingLimit) {
  State().init_count = 0xFFFFFD;
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(State().init_count, 0xFFFFFEu);
  // The refused call still counts and still replaces the devices.
  EXPECT_EQ(C_Initialize(nullptr), CKR_ACTION_PROHIBITED);
  EXPECT_EQ(State().init_count, 0xFFFFFFu);
  EXPECT_EQ(factory_calls, 2);
  EXPECT_EQ(C_Initialize(nullptr), CKR_ACTION_PROHIBITED);
  EXPECT_EQ(State().init_count, 0x1000000u);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(State().init_count, 0xFFFFFFu);
}

// Without a test factory the devices come from the card layer: the Brevanta
// card device first, then the generic reader device. Building them needs no
// PC/SC service.
TEST(DeviceFactory, MakesTheCardDeviceThenTheGenericOne) {
  ModuleState fresh;
  const DeviceList devices = fresh.make_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->GetType(), kDeviceTypeBrevanta);
  EXPECT_EQ(devices[1]->GetType(), kDeviceTypeGeneric);
}

TEST_F(Initialize, ClearsTheContextFlag) {
  State().context_flag = ModuleState::kContextUp;
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(State().context_flag, 0);
}

TEST_F(Initialize, FactoryFailureReachesTheCallerAsHostMemory) {
  State().make_devices = []() -> DeviceList { throw std::bad_alloc(); };
  EXPECT_EQ(C_Initialize(nullptr), CKR_HOST_MEMORY);
  EXPECT_EQ(State().init_count, 0u);
}

using Finalize = ModuleTest;

// Two initialisations, sessions opened, one finalisation: the sessions stay.
// The second closes every session and their objects but keeps the token-wide
// objects, the slot registry and the devices.
TEST_F(Finalize, OnlyTheLastCallClosesSessions) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  State().slots[257] = std::make_shared<Slot>();
  auto a = AddSession(257);
  auto b = AddSession(513);  // a slot the registry no longer has
  auto token_wide = AddObject(257, 0);
  AddObject(257, a->handle);
  AddObject(513, b->handle);

  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(State().sessions.size(), 2u);
  EXPECT_EQ(State().registry.objects().size(), 3u);

  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(State().sessions.empty());
  EXPECT_EQ(a->handle, 0u);
  EXPECT_EQ(b->handle, 0u);
  ASSERT_EQ(State().registry.objects().size(), 1u);
  EXPECT_EQ(State().registry.objects()[0], token_wide);
  EXPECT_EQ(State().slots.size(), 1u);
  EXPECT_EQ(State().devices.size(), 2u);
}

// The last C_Finalize ends the helper threads the verifications made (an
// application may unload the module next), an inner one does not; after a
// new C_Initialize verifications still hold and make helpers again.
TEST_F(Finalize, TheLastCallEndsTheHelperThreads) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  if (CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one usable processor: no helper is made";
  const std::vector<KnownSignature> known = KnownSignatures(257);
  ASSERT_FALSE(known.empty());
  const KnownSignature& k = known.front();
  auto verify = [&] {
    return VerifyCardSignature(k.ec_point, std::span<const uint8_t, 32>(k.hash.data(), 32), k.signature);
  };
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);  // whatever earlier tests left is gone
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the joined ones gone from /proc
  const size_t without_helpers = ThreadsOfThisProcess();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const uint64_t made = GetHelperCounters().threadsMade;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(verify(), CKR_OK) << round;
    EXPECT_GT(GetHelperCounters().threadsMade, made) << round;
    EXPECT_GT(ThreadsOfThisProcess(), without_helpers) << round;
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_GT(ThreadsOfThisProcess(), without_helpers) << round << ": an inner C_Finalize ended the helpers";
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(ThreadsSettleAt(without_helpers), without_helpers) << round;
  }
}

TEST_F(Finalize, ReleasesContextsOnlyWhenSetUpSinceInitialize) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(log.empty());

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  State().context_flag = ModuleState::kContextUp;  // as a successful slot listing leaves it
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"card2 release", "generic2 release"}));
  EXPECT_EQ(State().context_flag, 0);
}

TEST_F(Finalize, ExtraCallsAfterTheLastAreHarmless) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  State().context_flag = ModuleState::kContextUp;
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(log.size(), 2u);
}

// The module lock keeps the count exact under concurrent callers.
TEST_F(Initialize, CountStaysExactAcrossThreads) {
  State().make_devices = [] { return DeviceList{}; };
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(State().init_count, static_cast<uint32_t>(kThreads * kRounds));
}

// Outside an initialisation no session opens, so none can survive into the
// next C_Initialize and refuse it.
TEST_F(Initialize, NoSessionOpensOutsideAnInitialisation) {
  CK_SESSION_HANDLE h = 7;
  EXPECT_EQ(C_OpenSession(257, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  Fake(State().devices[0]).readers = {true};
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(C_OpenSession(257, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_OpenSession(257, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
            CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_TRUE(State().sessions.empty());
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
}

// A fork child gets nothing of the parent's module: its calls are refused
// until its own C_Initialize (C_Finalize does nothing), which is not refused
// for the parent's open session, starts the count at 1 and makes devices of
// its own; neither its calls nor its C_Finalize touch the parent's devices.
// The parent's session lives on.
TEST_F(Initialize, ForkChildStartsAfreshAndLeavesTheParentsDevices) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  Fake(State().devices[0]).readers = {true};
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(257, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  log.clear();
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
    int faults = 0;
    CK_SESSION_INFO info;
    if (C_GetSessionInfo(h, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) faults |= 1;
    if (C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED) faults |= 2;
    if (C_Finalize(nullptr) != CKR_OK || !log.empty()) faults |= 4;
    if (C_Initialize(nullptr) != CKR_OK) faults |= 8;
    if (State().init_count != 1 || !State().sessions.empty()) faults |= 16;
    Fake(State().devices[0]).readers = {true};
    if (C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count != 1) faults |= 32;
    if (C_GetSessionInfo(h, &info) != CKR_SESSION_HANDLE_INVALID) faults |= 64;
    if (C_Finalize(nullptr) != CKR_OK) faults |= 128;
    // Only the child's devices (the factory's second list) were asked anything.
    for (const std::string& line : log) {
      if (line.rfind("card2 ", 0) != 0 && line.rfind("generic2 ", 0) != 0) faults |= 256;
    }
    if (std::count(log.begin(), log.end(), "card2 release") != 1) faults |= 512;
    _exit(faults);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "fault bits of the child";
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_TRUE(log.empty());
}

TEST(GetInfo, FillsEveryField) {
  CK_INFO info;
  std::memset(&info, 0xA5, sizeof(info));
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
            "Quolen Ltd. Lumvarin X.1.0      ");
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            "Smart card PKCS#11 Library      ");
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 2);
}

TEST(GetInfo, RefusesNull) { EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD); }

}  // namespace
}  // namespace lumvarin::test
