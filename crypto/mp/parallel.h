// Process-wide OpenMP setting of the parallel thread modes.
#pragma once

namespace lumvarin {

// Deepest nesting of active parallel regions the library asks for: an outer
// fork (two prime searches, two scalar multiplications, the ladder branches)
// and the product teams inside it.
inline constexpr int kMaxNestedLevels = 3;

// Lets a parallel region inside another one get a team of its own, up to
// kMaxNestedLevels active levels. Never lowers a deeper setting the
// application made; idempotent.
void EnableNestedParallelism() noexcept;

}  // namespace lumvarin
