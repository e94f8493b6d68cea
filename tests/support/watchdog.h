// Watchdog for tests of calls that must finish: runs the body on the calling
// thread and aborts the whole test binary, naming the case, when it has not
// returned within the limit (a hung thread cannot be stopped any other way).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace lumvarin::test {

void RunWithWatchdog(const std::string& what, std::chrono::seconds limit, const std::function<void()>& body);

}  // namespace lumvarin::test
