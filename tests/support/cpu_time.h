// The processor time the calling thread has used, for tests that bound
// how much work a call does: unlike the time on the clock, it does not grow
// while the thread waits for a processor on a loaded machine. Test-only.
#pragma once

#include <time.h>

#include <chrono>

namespace zelmor::testing {

inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace zelmor::testing
