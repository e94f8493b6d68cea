/*
 * Raises OpenMP's limit on nested active regions when too low: 1 becomes 3, 5 stays.
 */
#include "crypto/mp/parallel.h"

#include <omp.h>

namespace lumvarin {

void EnableNestedParallelism() noexcept {
  if (omp_get_max_active_levels() < kMaxNestedLevels) omp_set_max_active_levels(kMaxNestedLevels);
}

}  // namespace lumvarin
