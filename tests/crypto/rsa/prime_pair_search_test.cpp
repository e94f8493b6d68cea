// The pair search's sharing of rounds between two workers, on scripted
// generators: each candidate's verdict is fixed in advance (passes every
// round, or fails at a given round), and rounds take long enough that a
// helper joins in. What is checked: only candidates that passed every round
// become primes, each of them after exactly its rounds; a helper runs
// rounds of candidates the caller found; a caller left alone takes both
// primes from its own walk in order and never touches the second
// generator; a failing round ends the search with its status.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "crypto/core/helper_thread.h"
#include "crypto/mp/number.h"
#include "crypto/rsa/prime_pair_search.h"

namespace lumvarin::test {
namespace {

constexpr uint32_t kRounds = 12;
constexpr uint32_t kPrime = ~0u;  // a verdict: passes every round

// Everything the workers did, shared by both scripted generators.
struct Ledger {
  std::mutex mutex;
  std::map<uint32_t, uint32_t> failsAt;             // candidate -> round that fails (kPrime: none)
  std::map<uint32_t, uint32_t> roundsRun;           // candidate -> rounds run
  std::map<uint32_t, std::set<std::thread::id>> by;  // candidate -> threads that ran its rounds
  uint32_t failingRound = 0;                         // the n-th round overall fails to draw (0: none)
  uint32_t roundsOverall = 0;
  std::chrono::microseconds roundTime{1000};
  std::map<std::pair<uint32_t, uint32_t>, std::chrono::microseconds> slowRounds;  // (candidate, round) -> time
};

// A stand-in for TPrimeGenerator with the search-in-steps interface: its
// walk hands out the candidates of its script in order, a new walk going
// on where the last one stopped.
class ScriptedGen {
 public:
  using Value = TBigReg<256>;
  static constexpr size_t W = Value::kSingleWords;

  ScriptedGen(Ledger& ledger, std::vector<uint32_t> script) : ledger_(ledger), script_(std::move(script)) {}

  class Walk {
   public:
    [[nodiscard]] const Value& Candidate() const noexcept { return value_; }

   private:
    friend class ScriptedGen;
    Value value_;
  };

  [[nodiscard]] Status StartWalk(const Value&, const Value&, const Value&, Walk&, const std::atomic<bool>* stop,
                                 bool& stopped) const noexcept {
    stopped = stop != nullptr && stop->load();
    return kOk;
  }
  [[nodiscard]] Status NextCandidate(Walk& walk, const std::atomic<bool>* stop, bool& stopped) const noexcept {
    stopped = stop != nullptr && stop->load();
    if (stopped) return kOk;
    if (next_ == script_.size()) return kEntropyFailed;  // the script ran out
    // The number in every word: a prime written out of its place shows.
    for (size_t i = 0; i < W; ++i) walk.value_[i] = script_[next_];
    ++next_;
    return kOk;
  }

  class Prover {
   public:
    Prover(const ScriptedGen& gen, const Value& candidate) noexcept : ledger_(gen.ledger_), value_(candidate[0]) {}
    [[nodiscard]] Status Round(bool& composite) noexcept {
      uint32_t round = 0;
      std::chrono::microseconds time{};
      {
        std::lock_guard<std::mutex> lock(ledger_.mutex);
        if (++ledger_.roundsOverall == ledger_.failingRound) return kNotInitialised;
        round = ledger_.roundsRun[value_]++;
        ledger_.by[value_].insert(std::this_thread::get_id());
        const auto slow = ledger_.slowRounds.find({value_, round});
        time = slow != ledger_.slowRounds.end() ? slow->second : ledger_.roundTime;
      }
      std::this_thread::sleep_for(time);
      composite = round >= ledger_.failsAt.at(value_);
      return kOk;
    }

   private:
    Ledger& ledger_;
    const uint32_t value_;
  };

  [[nodiscard]] size_t Used() const noexcept { return next_; }

 private:
  Ledger& ledger_;
  const std::vector<uint32_t> script_;
  mutable size_t next_ = 0;
};

struct Outcome {
  Status status;
  uint32_t first, second;
};

Outcome Search(const ScriptedGen& gen0, const ScriptedGen& gen1, uint32_t rounds = kRounds) {
  const ScriptedGen::Value none;
  TPrimePairSearch<ScriptedGen> search(gen0, gen1, none, none, none, rounds, 3);
  ScriptedGen::Value first, second;
  const Status status = search.Run(first, second);
  return {status, first[0], second[0]};
}

// Verdicts: candidates 100+ and 200+ belong to the two walks; some fail at
// their first round, some only late (as a strong pseudoprime would), and
// each walk holds primes.
void Script(Ledger& ledger) {
  ledger.failsAt = {{101, 0}, {102, 7}, {103, kPrime}, {104, 0},      {105, kPrime}, {106, kPrime},
                    {201, 0}, {202, 0}, {203, 11},     {204, kPrime}, {205, 3},      {206, kPrime}};
}
const std::vector<uint32_t> kWalk0 = {101, 102, 103, 104, 105, 106};
const std::vector<uint32_t> kWalk1 = {201, 202, 203, 204, 205, 206};

TEST(PrimePairSearchTest, OnlyCandidatesThatPassEveryRoundBecomeThePrimes) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Ledger ledger;
    Script(ledger);
    const ScriptedGen gen0(ledger, kWalk0), gen1(ledger, kWalk1);
    const uint64_t claimed = GetHelperCounters().claimedByHelper;
    const Outcome out = Search(gen0, gen1);
    ASSERT_EQ(out.status, kOk);
    EXPECT_NE(out.first, out.second);
    for (uint32_t prime : {out.first, out.second}) {
      EXPECT_EQ(ledger.failsAt.at(prime), kPrime) << prime;
      EXPECT_EQ(ledger.roundsRun[prime], kRounds) << prime;
    }
    // A candidate is dropped at its failing round: no round is handed out
    // after it (one may already be out on the other thread).
    for (const auto& [candidate, failsAt] : ledger.failsAt) {
      if (failsAt != kPrime) {
        EXPECT_LE(ledger.roundsRun[candidate], failsAt + 2) << candidate;
      }
    }
    ASSERT_GT(GetHelperCounters().claimedByHelper, claimed) << "the helper never joined";
    // The helper joins within the first rounds, and each prime's rounds ran
    // on both threads, whichever walk found it.
    for (uint32_t prime : {out.first, out.second}) EXPECT_EQ(ledger.by[prime].size(), 2u) << prime;
  }
}

// After the first prime both walks go on, and the one that is slower to
// its next prime finds it after the pair is complete; that prime is left
// out, not written past the pair. One round per prime, so that a
// candidate's first round makes it a prime: the caller's walk finds 101,
// then spends 50 ms on 102 while the helper's walk finds 202.
TEST(PrimePairSearchTest, PrimeFoundAfterThePairIsCompleteIsLeftOut) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Ledger ledger;
    ledger.failsAt = {{101, kPrime}, {102, kPrime}, {201, 0}, {202, kPrime}};
    ledger.slowRounds = {{{102, 0}, std::chrono::milliseconds(50)}, {{201, 0}, std::chrono::milliseconds(5)}};
    const ScriptedGen gen0(ledger, {101, 102}), gen1(ledger, {201, 202});
    const Outcome out = Search(gen0, gen1, 1);
    ASSERT_EQ(out.status, kOk);
    EXPECT_EQ(out.first, 101u);
    EXPECT_EQ(out.second, 202u);
    EXPECT_EQ(ledger.roundsRun[102], 1u) << "the third prime's round ran";
  }
}

std::atomic<bool> g_hold{false};
void HoldUp() {
  while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(PrimePairSearchTest, CallerLeftAloneTakesBothPrimesFromItsWalkInOrder) {
  for (bool forbidden : {false, true}) {
    SCOPED_TRACE(forbidden ? "no helper allowed" : "helper held up");
    Ledger ledger;
    Script(ledger);
    ledger.roundTime = std::chrono::microseconds(0);
    const ScriptedGen gen0(ledger, kWalk0), gen1(ledger, kWalk1);
    if (forbidden) {
      SetHelperThreadsAllowed(false);
    } else {
      g_hold.store(true);
      SetHelperClaimHookForTesting(HoldUp);
    }
    const Outcome out = Search(gen0, gen1);
    SetHelperThreadsAllowed(true);
    SetHelperClaimHookForTesting(nullptr);
    g_hold.store(false);
    ASSERT_EQ(out.status, kOk);
    EXPECT_EQ(out.first, 103u);
    EXPECT_EQ(out.second, 105u);
    EXPECT_EQ(gen0.Used(), 5u);
    EXPECT_EQ(gen1.Used(), 0u) << "the late worker walked";
    EXPECT_EQ(ledger.roundsRun[102], 8u) << "102 fails at its eighth round";
  }
}

// A round that fails to draw ends the search with the draw's status, on
// either worker, and the other worker stops within a round or so.
TEST(PrimePairSearchTest, FailedRoundEndsTheSearchWithItsStatus) {
  for (uint32_t failingRound : {1u, 2u, 9u, 20u}) {
    SCOPED_TRACE(failingRound);
    Ledger ledger;
    Script(ledger);
    ledger.failingRound = failingRound;
    const ScriptedGen gen0(ledger, kWalk0), gen1(ledger, kWalk1);
    const Outcome out = Search(gen0, gen1);
    EXPECT_EQ(out.status, kNotInitialised);
    EXPECT_LE(ledger.roundsOverall, failingRound + 2);
  }
}

}  // namespace
}  // namespace lumvarin::test
