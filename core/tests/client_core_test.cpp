#include "core/client_core.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ClientCoreForwardedText, ArgumentsAfterTheProgramJoinedTheWindowsWay) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"/opt/ravo/Ravo"}, ""},
      {{"/opt/ravo/Ravo", "pelmo://runapp?id=42"}, "pelmo://runapp?id=42"},
      {{"/opt/ravo/Ravo", "--runapp", "5"}, "--runapp 5"},
      {{"/opt/ravo/Ravo", "--language", "zh Hant"}, "--language \"zh Hant\""},
      {{"/opt/ravo/Ravo", "a\"b"}, "\"a\\\"b\""},
      {{"/opt/ravo/Ravo", ""}, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientCore::ForwardedText(c.args), c.text) << c.text;
}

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
    options.ParseForwarded(ClientCore::ForwardedText(c.args), out);
    EXPECT_EQ(options.command, c.command) << c.args.back();
    if (c.command != 0) EXPECT_EQ(options.appId, c.appId) << c.args.back();
  }
}

}  // namespace
