// Two primes for one RSA key from two threads that share all the work.
//
// Each worker walks its own random stream (its own walk and prime generator,
// both on the key's one generator) and runs the first Miller-Rabin round of
// every candidate of its walk itself. A candidate that passes it is posted,
// and its other rounds are handed out one at a time to whichever worker
// asks first, the oldest candidate's first; a worker asks for a round before
// every candidate and every round of its own. So neither thread idles while
// the other confirms a prime (about two thirds of a prime's cost is the
// rounds of the prime itself), and the first two candidates to pass all
// their rounds become the primes, in the order they passed. A walk whose
// candidate is being confirmed waits for the verdict: a composite (a round
// failed) lets it walk on, a prime makes it start afresh from a new draw,
// exactly as a search that returned and a new search would. A worker with
// no round to take and nothing to walk for (its walk waiting, or enough
// candidates posted for the pair) sleeps until a round ends; it waits only
// for rounds the other worker has taken and is running.
//
// The second worker is offered to a helper thread by the claim rule
// (RunWithHelper): a helper that does not claim it in time leaves the
// calling thread to do everything alone, and the worker that runs after
// the pair is complete draws nothing. One worker alone draws in the order
// of two searches one after the other (start, candidates' rounds, the
// prime's rounds, then the next search), so it finds the primes the serial
// search finds from the same generator output. Each prime is the first of
// a walk from a uniform start, as in the serial search; only which of the
// walks supplies p and which q depends on the threads' timing.
//
// A pair is complete, or a worker failed, when stop reads true: every
// worker reads it before each candidate and each round, so the other one
// notices within one round (and draws at most once after a failure).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "crypto/core/helper_thread.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/rsa/prime_generator.h"

namespace lumvarin {

template <class Gen>
class TPrimePairSearch {
 public:
  using Reg = typename Gen::Value;
  static constexpr size_t W = Gen::W;

  // Walks from [lower, upper] with exponent e (all outlive the search);
  // every prime passes `rounds` rounds (at least 1). A second prime equal
  // to the first (only a stuck generator finds one) is searched for again,
  // up to `equalSearches` times, then the search fails with kEntropyFailed.
  TPrimePairSearch(const Gen& gen0, const Gen& gen1, const Reg& lower, const Reg& upper, const Reg& e,
                   uint32_t rounds, uint32_t equalSearches) noexcept
      : gens_{&gen0, &gen1},
        lower_(lower),
        upper_(upper),
        e_(e),
        rounds_(rounds < 1 ? 1 : rounds),
        equalSearches_(equalSearches) {}
  ~TPrimePairSearch() {
    WipeObject(primes_);
    for (Job& job : jobs_) WipeObject(job.value);
  }
  TPrimePairSearch(const TPrimePairSearch&) = delete;
  TPrimePairSearch& operator=(const TPrimePairSearch&) = delete;

  // first and second: the two primes, in the order they passed their
  // rounds; written only on kOk. Otherwise the first failure: a draw's
  // status, or the prime search's statuses of a stuck generator.
  [[nodiscard]] Status Run(Reg& first, Reg& second) noexcept {
    RunWithHelper([this] { Work(0); }, [this] { Work(1); });
    if (status_ != kOk) return status_;
    std::memcpy(first.words, primes_[0].words, 4 * W);
    std::memcpy(second.words, primes_[1].words, 4 * W);
    return kOk;
  }

 private:
  using Prover = typename Gen::Prover;

  // A candidate of worker i's walk that passed its first round.
  struct Job {
    Reg value;
    uint64_t id = 0;  // 0: none posted
    uint32_t handedOut = 0;
    uint32_t finished = 0;
    bool composite = false;
  };

  void Work(int self) noexcept {
    const Gen& gen = *gens_[self];
    typename Gen::Walk walk;
    std::optional<Prover> prover;  // on the candidate of job proverId (0: a candidate of the walk)
    uint64_t proverId = 0;
    bool fresh = true;  // the walk starts with a new draw
    for (;;) {
      int job = -1;
      uint64_t id = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          if (stop_.load(std::memory_order_relaxed)) return;
          job = OldestWithRoundsLeft();
          if (job >= 0) {
            ++jobs_[job].handedOut;
            id = jobs_[job].id;
            break;
          }
          if (jobs_[self].id == 0 && primeCount_ + Posted() < 2) break;
          changed_.wait(lock);
        }
        if (job < 0) {
          fresh = fresh || freshWalk_[self];
          freshWalk_[self] = false;
        }
      }
      if (job >= 0) {
        // The job cannot end while this round is out: its value stays.
        if (!prover || proverId != id) {
          prover.reset();
          prover.emplace(gen, jobs_[job].value);
          proverId = id;
        }
        bool composite = false;
        const Status status = prover->Round(composite);
        std::lock_guard<std::mutex> lock(mutex_);
        if (status != kOk) {
          Fail(status);
          return;
        }
        Job& j = jobs_[job];
        ++j.finished;
        j.composite = j.composite || composite;
        if (j.finished == j.handedOut && (j.composite || j.finished == rounds_)) Resolve(job);
        continue;
      }
      bool stopped = false;
      Status status = kOk;
      if (fresh) {
        status = gen.StartWalk(lower_, upper_, e_, walk, &stop_, stopped);
        fresh = false;
      }
      if (status == kOk && !stopped) status = gen.NextCandidate(walk, &stop_, stopped);
      if (status != kOk) {
        std::lock_guard<std::mutex> lock(mutex_);
        Fail(status);
        return;
      }
      if (stopped) return;
      prover.reset();
      prover.emplace(gen, walk.Candidate());
      proverId = 0;
      bool composite = false;
      status = prover->Round(composite);
      std::lock_guard<std::mutex> lock(mutex_);
      if (status != kOk) {
        Fail(status);
        return;
      }
      if (composite) continue;
      Job& j = jobs_[self];
      std::memcpy(j.value.words, walk.Candidate().words, 4 * W);
      j.id = ++lastId_;
      j.handedOut = j.finished = 1;
      j.composite = false;
      proverId = j.id;
      if (rounds_ == 1) {
        Resolve(self);
      } else {
        changed_.notify_all();
      }
    }
  }

  // The following hold mutex_.
  [[nodiscard]] int OldestWithRoundsLeft() const noexcept {
    int best = -1;
    for (int i = 0; i < 2; ++i) {
      const Job& j = jobs_[i];
      if (j.id == 0 || j.composite || j.handedOut == rounds_) continue;
      if (best < 0 || j.id < jobs_[best].id) best = i;
    }
    return best;
  }
  [[nodiscard]] uint32_t Posted() const noexcept { return (jobs_[0].id != 0 ? 1u : 0u) + (jobs_[1].id != 0 ? 1u : 0u); }

  // Every round of job i has ended: a prime joins the pair (unless it
  // repeats the first), and the walk that found it starts afresh.
  void Resolve(int i) noexcept {
    Job& j = jobs_[i];
    if (!j.composite) AddPrime(j.value);
    freshWalk_[i] = !j.composite;
    j.id = 0;
    WipeObject(j.value);
    changed_.notify_all();
  }
  // A pair already complete takes nothing more: a candidate posted beside
  // the second prime may pass its last round after it (its thread held up
  // meanwhile), and is left out.
  void AddPrime(const Reg& prime) noexcept {
    if (primeCount_ == 2) return;
    if (primeCount_ == 1 && CompareWords(primes_[0].Single(), prime.Single()) == 0) {
      if (++equalFound_ > equalSearches_) Fail(kEntropyFailed);
      return;
    }
    std::memcpy(primes_[primeCount_].words, prime.words, 4 * W);
    if (++primeCount_ == 2) stop_.store(true, std::memory_order_relaxed);
  }
  void Fail(Status status) noexcept {
    if (status_ == kOk) status_ = status;
    stop_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
  }

  const Gen* const gens_[2];
  const Reg& lower_;
  const Reg& upper_;
  const Reg& e_;
  const uint32_t rounds_;
  const uint32_t equalSearches_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};  // written under mutex_, read by the walks without it
  Job jobs_[2];                    // jobs_[i]: the candidate of worker i's walk
  bool freshWalk_[2] = {false, false};
  Reg primes_[2];
  uint32_t primeCount_ = 0;
  uint32_t equalFound_ = 0;
  uint64_t lastId_ = 0;
  Status status_ = kOk;
};

}  // namespace lumvarin
