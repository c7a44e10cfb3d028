// "--help" of the programs a developer runs by hand: our tools and the test
// fakes print their usage on standard output, end with 0 and do nothing else
// (no file beside them, in the working folder or in the home). Ravo keeps its
// own command line: its options table on standard error.

#include "platform/process.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct help_case {
  const char* name;
  const char* program;  // the built file
  const char* standard_output_starts;
  const char* standard_error_starts;
  bool touches_nothing;
};

const help_case kCases[] = {
    {"RODivizod", RODIVIZOD_PROGRAM, "usage: RODivizod <client package .zip>\n", "", true},
    {"tvr", TVR_PROGRAM, "usage: tvr ", "", true},
    {"fake_platform", FAKE_PLATFORM_PROGRAM, "usage: fake_platform ", "", true},
    {"fake_chat", FAKE_CHAT_PROGRAM, "usage: fake_chat\n", "", true},
    {"fake_game", FAKE_GAME_PROGRAM, "usage: fake_game ", "", true},
    {"ravo_ui_standin", UI_STANDIN_PROGRAM, "usage: ravo_ui_standin ", "", true},
    {"login_record_reader", LOGIN_RECORD_READER_PROGRAM, "usage: login_record_reader ", "", true},
    {"download_driver", DOWNLOAD_DRIVER_PROGRAM, "usage: download_driver ", "", true},
    {"platform_peer", PLATFORM_PEER_PROGRAM, "usage: platform_peer ", "", true},
    {"paced_reads", PACED_READS_PROGRAM, "usage: paced_reads ", "", true},
    // The client core's own option, as its command line defines it.
    {"Ravo", RAVO_PROGRAM, "", "Allowed options:\n", false},
};

bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

TEST(ProgramHelp, PrintsTheUsageEndsWithZeroAndDoesNothingElse) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::temp_home home;
    // A copy in a folder of its own: a program that writes beside itself
    // (fake_game, RODivizod's client folder) would show there.
    const fs::path folder = home.root() / "program";
    const fs::path work = home.root() / "work";
    fs::create_directories(folder);
    fs::create_directories(work);
    fs::copy_file(c.program, folder / c.name);
    const fs::path out = home.root() / "out", err = home.root() / "err";
    const auto before = test_support::snapshot(home.root());

    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The process helper passes standard error on as it is: a shell gives
    // the program's its own file.
    platform::spawn_options options;
    options.stdout_fd = out_fd;
    options.working_folder = work;
    const std::string program = (folder / c.name).string();
    auto code = platform::start_and_wait(
        {"/bin/sh", "-c", "exec \"$0\" --help 2>\"$1\"", program, err.string()}, options, 30s);
    ::close(out_fd);

    EXPECT_EQ(code, 0);
    const std::string stdout_text = test_support::read_file(out), stderr_text = test_support::read_file(err);
    EXPECT_TRUE(StartsWith(stdout_text, c.standard_output_starts)) << stdout_text;
    EXPECT_TRUE(StartsWith(stderr_text, c.standard_error_starts)) << stderr_text;
    if (*c.standard_error_starts == '\0') {
      EXPECT_EQ(stderr_text, "");
    }
    if (c.touches_nothing) {
      auto after = test_support::snapshot(home.root());
      after.erase("out");
      after.erase("err");
      auto expected = before;
      expected.erase("out");
      expected.erase("err");
      EXPECT_EQ(after, expected);
    }
  }
}

}  // namespace
