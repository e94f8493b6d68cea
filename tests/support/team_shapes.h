// Running a parallel form's body in tests: its threshold lowered for the
// scope of a test, and a check repeated under every team shape a caller of
// the library can give it.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include "crypto/core/parallel_threshold.h"
#include "crypto/mp/parallel.h"

namespace lumvarin::test {

// Lets the form's team run from size 0 on until the scope ends.
class TeamAtEverySize {
 public:
  explicit TeamAtEverySize(ParallelThreshold& threshold) noexcept
      : threshold_(threshold), saved_(threshold.SetForTesting(0)) {}
  ~TeamAtEverySize() { threshold_.SetForTesting(saved_); }
  TeamAtEverySize(const TeamAtEverySize&) = delete;
  TeamAtEverySize& operator=(const TeamAtEverySize&) = delete;

 private:
  ParallelThreshold& threshold_;
  const unsigned saved_;
};

// check() with default teams of 1, 2, 4 and 7 threads (forms that ask for
// two threads get two whatever the default), then on each of the two
// threads of an enclosing region at once: with nested teams, and without
// them (every inner team then has the calling thread alone). The runtime's
// settings are restored afterwards.
template <class Check>
void ForEachTeamShape(Check&& check) {
  const int threads = omp_get_max_threads();
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(kMaxNestedLevels);
  for (int team : {1, 2, 4, 7}) {
    SCOPED_TRACE(testing::Message() << "default team of " << team);
    omp_set_num_threads(team);
    check();
  }
  omp_set_num_threads(4);
  for (int nested : {kMaxNestedLevels, 1}) {
    omp_set_max_active_levels(nested);
#pragma omp parallel num_threads(2)
    {
      SCOPED_TRACE(testing::Message() << "thread " << omp_get_thread_num() << " of an outer region, "
                                      << (nested > 1 ? "nested teams" : "no nested teams"));
      check();
    }
  }
  omp_set_num_threads(threads);
  omp_set_max_active_levels(levels);
}

}  // namespace lumvarin::test
