// Process-wide OpenMP setting of the parallel thread modes, and the switch
// every parallel region of the library obeys.
#pragma once

#include "crypto/core/helper_thread.h"

namespace lumvarin {

// Whether a parallel region of the library may start a team: not while the
// application forbids threads (SetHelperThreadsAllowed(false)). Every region
// carries it as its if clause, so that it then runs on the calling thread
// alone, with the same result (sections in turn, a loop's iterations in
// order).
[[nodiscard]] inline bool TeamsAllowed() noexcept { return HelperThreadsAllowed(); }

// Deepest nesting of active parallel regions the library asks for: an outer
// fork (two prime searches, two scalar multiplications, the ladder branches)
// and the product teams inside it.
inline constexpr int kMaxNestedLevels = 3;

// Lets a parallel region inside another one get a team of its own, up to
// kMaxNestedLevels active levels. Never lowers a deeper setting the
// application made; idempotent.
void EnableNestedParallelism() noexcept;

}  // namespace lumvarin
