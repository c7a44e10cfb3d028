// A warning that comes once per message goes to the log once per interval,
// with the count of those left out.
#include "chat/detail/repeated_warning.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RepeatedWarning, WritesTheFirstThenOneLinePerIntervalWithTheCount) {
  chat_store::repeated_warning warning("test", 10s);
  const auto start = std::chrono::steady_clock::time_point() + 1h;
  struct Case {
    std::chrono::milliseconds at;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {0ms, "failed"},
      {1ms, std::nullopt},
      {5s, std::nullopt},
      {9999ms, std::nullopt},
      {10s, "failed (3 more like it since the last line)"},
      {25s, "failed"},
      {26s, std::nullopt},
      {60s, "failed (1 more like it since the last line)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(warning.line_at(start + c.at, "failed"), c.line);
  }
}

// A server sending without pause: a hundred thousand failures in one
// interval cost one line.
TEST(RepeatedWarning, AFloodWithinOneIntervalIsOneLine) {
  chat_store::repeated_warning warning("test", 10s);
  const auto start = std::chrono::steady_clock::time_point() + 1h;
  int lines = 0;
  for (int i = 0; i < 100000; ++i) lines += warning.line_at(start + std::chrono::microseconds(i), "failed") ? 1 : 0;
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(warning.line_at(start + 10s, "failed"), "failed (99999 more like it since the last line)");
}

}  // namespace
