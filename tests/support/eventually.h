#pragma once
// Waiting, bounded, for something another thread or process does.

#include <chrono>
#include <thread>

namespace test_support {

// Polls `condition` until it holds (true) or `bound` has passed (false).
template <class Condition>
bool within(std::chrono::milliseconds bound, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
