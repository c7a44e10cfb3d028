/*
 * Checks two start-up paths of the client core. Arguments that a second instance forwards must
 * parse back into the same command and app id. Initialising on a system whose name lacks 64 must
 * exit with code zero after the notice is shown. The death test points the XDG runtime, config and
 * data folders at a per-process temporary tree, so the core's files stay out of the user's home.
 */
#include "core/client_core.h"
#include "core/commend_line_options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What a second instance sends is what the running one reads.
TEST(ClientCoreForwardedText, TheRunningInstanceReadsTheCommandBack) {
  struct Case {
    std::vector<std::string> args;
    int command;
    std::uint64_t appId;
  };
  const std::vector<Case> cases = {
      {{"Ravo", "pelmo://runapp?id=42"}, 21, 42},
      {{"Ravo", "pelmo://runapp/?id=7"}, 21, 7},
      {{"Ravo", "--runapp", "123"}, 21, 123},
      {{"Ravo", "--uninstall", "9"}, 22, 9},
      {{"Ravo", "--autorun"}, 0, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    Trel::bus::ravo_bus bus(1);
    CommendLineOptions options(bus);
    std::ostringstream out;
    options.ParseForwarded(CommendLineOptions::ForwardedText(c.args), out);
    EXPECT_EQ(options.command, c.command) << c.args.back();
    // With no command the app id is left as it was, so it is compared only when a command is
    // expected.
    if (c.command != 0) {
      EXPECT_EQ(options.appId, c.appId) << c.args.back();
    }
  }
}

TEST(ClientCoreDeathTest, RefusesASystemWhoseNameLacks64AndEndsWithCodeZero) {
  // The threadsafe style re-executes the test binary for the death test instead of forking a
  // process that may already hold bus threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto root = std::filesystem::temp_directory_path() / ("client-core-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  EXPECT_EXIT(
      {
        ClientCore core(ClientCore::System{
            [] { return std::string("Windows 7 32bit"); },
            [](const std::string& text, const std::string& caption) { std::cerr << caption << ": " << text; }});
        core.Init({"Ravo"});
      },
      ::testing::ExitedWithCode(0), "提示: 本客户端仅支持64位操作系统");
  std::filesystem::remove_all(root);
}

}  // namespace
