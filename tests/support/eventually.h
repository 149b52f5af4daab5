// Waiting for a condition with a bound, for tests. Test-only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zelmor::testing {

// Waits up to `ms` for `condition`, looking every 10 ms; `condition()`.
// The bound only limits a failing run: give it room for a sanitizer build
// on a loaded machine.
inline bool Eventually(int ms, const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace zelmor::testing
