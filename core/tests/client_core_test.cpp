#include "core/commend_line_options.h"

#include <gtest/gtest.h>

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
    if (c.command != 0) EXPECT_EQ(options.appId, c.appId) << c.args.back();
  }
}

}  // namespace
