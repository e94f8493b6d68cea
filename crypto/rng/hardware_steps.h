// The RDRAND and RDSEED single steps as the generators call them, behind a
// seam so tests can model an instruction that keeps failing.
#pragma once

#include <cstdint>

namespace lumvarin {

// One execution: stores a word, returns 1 when the processor marked it valid.
using RandomStepFunction = int (*)(uint32_t* out);

// Replaces the steps used by the RDRAND generator and the RDSEED entropy
// source; null restores the instruction.
void SetRandomStepsForTesting(RandomStepFunction rdrand, RandomStepFunction rdseed) noexcept;

[[nodiscard]] int RdRandWord(uint32_t* out) noexcept;
[[nodiscard]] int RdSeedWord(uint32_t* out) noexcept;

}  // namespace lumvarin
