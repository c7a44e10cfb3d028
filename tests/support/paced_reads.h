#pragma once
// A program run with its large reads paced (the test program paced_reads): a
// copy that would end in milliseconds takes seconds, at the same pace on a
// busy machine as on an idle one, so a test's quit lands while it runs.

#include "platform/process.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// Whether this system lets `pacer` hold a program's reads (some containers
// refuse the seccomp notification it needs).
inline bool paced_reads_allowed(const std::string& pacer) {
  const auto ended = platform::start_and_wait({pacer, "0", "1048576", "/bin/true"}, {}, std::chrono::seconds(30));
  return ended && *ended == 0;
}

// The words that start a program (its path appended as the last word) with
// each of its reads of at least `bytes` bytes let through `pace` after the
// one before.
inline std::vector<std::string> with_paced_reads(const std::string& pacer, std::chrono::milliseconds pace,
                                                 std::size_t bytes) {
  return {pacer, std::to_string(pace.count()), std::to_string(bytes)};
}

}  // namespace test_support
