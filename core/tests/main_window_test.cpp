/*
 * Tests MainWndProc, the main window's message handler, against a Recorder delegate that supplies
 * the API port, language and region and records forwarded command lines and close requests. Query
 * messages must answer a number and change nothing. Close, destroy and the exit command must each
 * request one quit. WM_COPYDATA must forward its data as a command line, whatever its other fields
 * hold.
 */
#include "core/main_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The defaults "en" and "CN" are overwritten per case. The fixed port 5222 is why the alternate
// port query is expected to answer 5223, one above it.
struct Recorder : MainWindowDelegate {
  std::string language = "en";
  std::string region = "CN";
  std::vector<std::string> forwarded;
  int quits = 0;
  int ApiPort() const override { return 5222; }
  std::string LanguageCode() const override { return language; }
  std::string RegionCode() const override { return region; }
  void OnForwardedCommandLine(std::string_view text) override { forwarded.emplace_back(text); }
  void OnCloseRequested() override { ++quits; }
};

// The data string is the payload that only the WM_COPYDATA cases fill; the other messages carry an
// empty one.
platform::window_message Message(std::uint32_t number, std::uint64_t wparam = 0, std::int64_t lparam = 0,
                                 std::string data = {}) {
  return platform::window_message{number, wparam, lparam, std::move(data)};
}

TEST(MainWndProc, QueriesAnswerWithoutSideEffects) {
  struct Case {
    std::uint32_t message;
    std::string language, region;
    std::int64_t answer;
  };
  // Expected answers: "en" in any letter case gives 2, "zh_Hant" gives 3, "KR" gives 5 and "cn"
  // gives 2. Empty or unknown codes, WM_PAINT and an unknown message number all answer 0.
  const std::vector<Case> cases = {
      {WM_CORE_PING, "", "", 1},
      {WM_CORE_GET_API_PORT, "", "", 5222},
      {WM_CORE_GET_ALT_PORT, "", "", 5223},
      {WM_CORE_GET_LANGUAGE, "EN", "", 2},  // letter case ignored
      {WM_CORE_GET_LANGUAGE, "en", "", 2},
      {WM_CORE_GET_LANGUAGE, "zh_Hant", "", 3},
      {WM_CORE_GET_LANGUAGE, "", "", 0},
      {WM_CORE_GET_LANGUAGE, "fr", "", 0},
      {WM_CORE_GET_REGION, "", "KR", 5},
      {WM_CORE_GET_REGION, "", "cn", 2},
      {WM_CORE_GET_REGION, "", "", 0},
      {WM_PAINT, "", "", 0},
      {0x1234, "", "", 0},
  };
  for (const auto& c : cases) {
    // A fresh Recorder per case keeps the quit count and the forwarded list down to what this one
    // message caused.
    Recorder r;
    r.language = c.language;
    r.region = c.region;
    EXPECT_EQ(MainWndProc(Message(c.message), r), c.answer) << std::hex << c.message << " " << c.language
                                                                    << c.region;
    EXPECT_EQ(r.quits, 0);
    EXPECT_TRUE(r.forwarded.empty());
  }
}

TEST(MainWndProc, CloseDestroyAndExitCommandQuit) {
  // The two WM_COMMAND forms differ only in the high word of wparam, so the command is read from
  // the low word alone.
  for (auto m : {Message(WM_CLOSE), Message(WM_DESTROY), Message(WM_COMMAND, kCommandExit),
                 Message(WM_COMMAND, 0x10000 | kCommandExit)}) {  // the high word is the notification code
    Recorder r;
    EXPECT_EQ(MainWndProc(m, r), 0);
    EXPECT_EQ(r.quits, 1) << m.message << " " << m.wparam;
  }
  // The about command is the contrast case: a WM_COMMAND that must not quit.
  Recorder about;
  MainWndProc(Message(WM_COMMAND, kCommandAbout), about);
  EXPECT_EQ(about.quits, 0);
}

TEST(MainWndProc, CopyDataIsAForwardedCommandLineWhateverItsDwData) {
  Recorder r;
  std::string text("pelmo://runapp?id=42");
  // The forwarded text ends at the first zero byte, so "junk" after it is dropped. A nonzero
  // lparam (77) changes nothing, and data without a zero is taken whole.
  EXPECT_EQ(MainWndProc(Message(WM_COPYDATA, 0, 0, text + '\0'), r), 0);
  EXPECT_EQ(MainWndProc(Message(WM_COPYDATA, 0, 77, text + '\0' + "junk"), r), 0);
  EXPECT_EQ(MainWndProc(Message(WM_COPYDATA, 0, 0, "--runapp 5"), r), 0);  // no terminating zero
  EXPECT_EQ(r.forwarded, (std::vector<std::string>{text, text, "--runapp 5"}));
}

}  // namespace
