/*
 * Tests run_reading through Read, which appends every chunk the child writes to one string and can
 * hand back the run_result. The cases cover the child leading its own process group with its error
 * output read along with standard output, a stop request that the child obeys or ignores, and a
 * program that cannot start.
 */
#include "platform/run_reading.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string Read(const std::vector<std::string>& argv, std::stop_source* stop = nullptr,
                 platform::run_result* result = nullptr) {
  std::string output;
  // Without a caller's stop_source, this local one is never signalled and supplies the token, so
  // only the child's own exit ends the run.
  std::stop_source none;
  const auto r = platform::run_reading(argv, {}, [&](std::string_view s) { output.append(s); },
                                       (stop ? stop : &none)->get_token(), 200ms);
  if (result) *result = r;
  return output;
}

}  // namespace

// A tool we end ourselves leads its own process group: a terminal's hang-up
// or interrupt, sent to our group, must not end it behind our back.
TEST(RunReading, TheProgramLeadsAGroupOfItsOwnAndItsOutputIsRead) {
  platform::run_result result;
  const std::string output =
      Read({"/bin/sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat; echo err >&2; exit 3"}, nullptr, &result);
  const auto eol = output.find('\n');
  ASSERT_NE(eol, std::string::npos) << output;
  const std::string pid = output.substr(0, eol);
  EXPECT_EQ(output, pid + "\n" + pid + "\nerr\n");
  EXPECT_NE(std::to_string(::getpgrp()), pid);
  EXPECT_EQ(result.code, 3);
  EXPECT_FALSE(result.stopped);
}

TEST(RunReading, AStopEndsEvenAProgramThatIgnoresTheAsk) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  } cases[] = {
      {"ends when asked", {"/bin/sh", "-c", "echo go; exec sleep 30"}},
      {"ignores the ask", {"/bin/sh", "-c", "trap '' TERM; echo go; while :; do sleep 0.05; done"}},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    platform::run_result result;
    const auto started = std::chrono::steady_clock::now();
    // Read returns only once the child has ended; the stopper thread asks for the stop 300ms in.
    Read(c.argv, &stop, &result);
    stopper.join();
    EXPECT_TRUE(result.stopped) << c.what;
    EXPECT_NE(result.code, 0) << c.what;
    // Not a timing check: a failure to end it would hang for half a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.what;
  }
}

TEST(RunReading, AMissingProgramDidNotStart) {
  platform::run_result result;
  Read({"/nonexistent/tool"}, nullptr, &result);
  EXPECT_EQ(result.code, -1);
  EXPECT_FALSE(result.stopped);
}
