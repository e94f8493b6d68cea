// The short pauses of the hardware retry loops: they yield nothing to the
// scheduler and cost one clock reading at most, so a retry loop holding a
// generator's lock stays short.
#pragma once

#include <chrono>
#include <thread>

namespace lumvarin {

// Between failed tries: sleep until a deadline that has already passed.
inline void PauseAfterFailedTry() { std::this_thread::sleep_until(std::chrono::steady_clock::now()); }

// After every word: a sleep of zero length.
inline void PauseAfterWord() { std::this_thread::sleep_for(std::chrono::microseconds(0)); }

}  // namespace lumvarin
