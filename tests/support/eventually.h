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

// Polls `progress` (a count that grows while the work goes on) until `done`
// holds of it (true), or until it has not grown for `stall` or `cap` has
// passed (false): a slow machine gets the time its work takes, while work
// that has stopped fails soon.
template <class Progress, class Done>
bool while_growing(std::chrono::milliseconds stall, std::chrono::milliseconds cap, Progress progress, Done done) {
  const auto start = std::chrono::steady_clock::now();
  auto value = progress();
  auto grew = start;
  while (!done(value)) {
    const auto now = std::chrono::steady_clock::now();
    if (now - grew > stall || now - start > cap) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto next = progress();
    if (next != value) grew = std::chrono::steady_clock::now();
    value = next;
  }
  return true;
}

}  // namespace test_support
