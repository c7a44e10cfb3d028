/*
 * Tests the Trel::log writer against a real file in a per-process temporary folder. It covers
 * level filtering, escaping and cutting of long text, rotation at a size cap, and holding back
 * bursts of one message within a second using a manual clock. The LogFile fixture turns stderr
 * output off and opens the file in SetUp, then closes it and restores the clock and stderr in
 * TearDown. Logged() flushes before reading, so its text holds every line written so far.
 */
#include "foundation/log.h"

#include "foundation/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on newlines and drops them; a last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log file of its own in a fresh folder, closed and removed afterwards.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the process id and cleared first, so a left-over folder does not
    // leak into the test.
    folder_ = fs::temp_directory_path() / ("trel_log_test_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    file_ = folder_ / "ravo.log";
    Trel::log::set_stderr(false);
    ASSERT_TRUE(Trel::log::set_file(file_));
  }
  void TearDown() override {
    Trel::log::close_file();
    Trel::log::set_clock(nullptr);
    Trel::log::set_stderr(true);
    fs::remove_all(folder_);
  }
  std::string Logged() {
    Trel::log::flush();
    return read_all(file_);
  }

  fs::path folder_;
  fs::path file_;
};

// Each case starts a fresh file and writes one line per level, and each line ends in its level's
// letter. The string of last characters therefore shows which lines were kept. After the loop the
// level is error, so only "[error] core: e" remains. level_from_name matches only the exact
// lower-case name.
TEST_F(LogFile, WritesLinesAtOrAboveTheLevel) {
  struct Case {
    Trel::log::level lowest;
    const char* kept;  // of "d", "i", "w", "e"
  } cases[] = {{Trel::log::level::debug, "diwe"},
               {Trel::log::level::info, "iwe"},
               {Trel::log::level::warning, "we"},
               {Trel::log::level::error, "e"}};
  for (const auto& c : cases) {
    Trel::log::close_file();
    fs::remove(file_);
    ASSERT_TRUE(Trel::log::set_file(file_));
    Trel::log::set_level(c.lowest);
    Trel::log::debug("bus", "{} d", 1);
    Trel::log::info("bus", "{} {} i", 42, "text");
    Trel::log::warning("bus", "w");
    Trel::log::error("core", "e");
    std::string kept;
    for (const auto& line : lines_of(Logged())) kept += line.back();
    EXPECT_EQ(kept, c.kept) << static_cast<int>(c.lowest);
  }
  EXPECT_NE(Logged().find("[error] core: e\n"), std::string::npos);
  EXPECT_EQ(Trel::log::level_from_name("warning"), Trel::log::level::warning);
  EXPECT_EQ(Trel::log::level_from_name("Warning"), std::nullopt);
  EXPECT_EQ(Trel::log::level_from_name(""), std::nullopt);
}

// Control bytes are written as \xNN, so a newline in outside text cannot start a new line. The 1
// MiB text is cut, and its count is huge.size() plus 8 for "message " minus kMaxTextBytes. In the
// third line, "name " plus cap−9 'y' bytes plus one 3-byte character come to cap−1; the next
// character would pass the cap, so its 3 bytes are left out.
TEST_F(LogFile, TextFromOutsideCannotForgeALineOrFloodOne) {
  Trel::log::warning("http", "host \"{}\"", "a\nb\x1b[2J\x7f");
  const std::string huge(1 << 20, 'x');
  Trel::log::warning("chat", "message {}", huge);
  // A cut never splits a UTF-8 character.
  Trel::log::warning("chat", "name {}", std::string(Trel::log::kMaxTextBytes - 9, 'y') + "\xE4\xBD\xA0\xE5\xA5\xBD");

  const auto lines = lines_of(Logged());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("http: host \"a\\x0ab\\x1b[2J\\x7f\""), std::string::npos) << lines[0];
  EXPECT_LT(lines[1].size(), Trel::log::kMaxTextBytes + 100);
  EXPECT_TRUE(lines[1].ends_with(fmt::format("... ({} more bytes)", huge.size() + 8 - Trel::log::kMaxTextBytes)))
      << lines[1].substr(lines[1].size() - 60);
  EXPECT_TRUE(lines[2].ends_with("y\xE4\xBD\xA0... (3 more bytes)")) << lines[2].substr(lines[2].size() - 40);
  // Only the user may read it.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A cut line keeps what its format writes after the last value: a quoted
// text its closing quote.
TEST_F(LogFile, ACutLineKeepsTheEndOfItsFormat) {
  const std::size_t cap = Trel::log::kMaxTextBytes;
  const std::string huge(cap + 1000, 'x');
  const std::string chinese = std::string(cap - 5, 'y') + "\xE4\xBD\xA0\xE5\xA5\xBD";  // cap + 1 bytes
  // In every row here, the count equals the full formatted length minus kMaxTextBytes. For
  // example, 'host "' (6) plus cap+1000 plus the closing quote (1) gives 1007. The "bad name" row
  // keeps nothing after its last value, because the format ends there.
  struct Case {
    std::string_view form;
    std::string text;
    std::string ending;
  } cases[] = {
      {"host \"{}\"", fmt::format("host \"{}\"", huge), "xxx...\" (1007 more bytes)"},
      {"bad name \"{}\" of app {}", fmt::format("bad name \"{}\" of app {}", huge, 7),
       "xxx... (1020 more bytes)"},
      // Escaped braces in the end are written as the line shows them.
      {"set {} {{kept}}", fmt::format("set {} {{kept}}", huge), "xxx... {kept} (1011 more bytes)"},
      {"width {:>{}}!", fmt::format("width {:>{}}!", "v", cap + 10), "   ...! (17 more bytes)"},
      // A cut before the end still keeps whole characters.
      {"\"{}\"", fmt::format("\"{}\"", chinese), "y\xE4\xBD\xA0...\" (3 more bytes)"},
      // A control byte in the end is escaped as everywhere.
      {"{}\t", huge + "\t", "xxx...\\x09 (1001 more bytes)"},
  };
  // The format and the text go in separately, so the writer knows which part of the format follows
  // the last value.
  for (const auto& c : cases) Trel::log::write(Trel::log::level::warning, "chat", c.form, c.text);
  const auto lines = lines_of(Logged());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(cases[i].ending)) << cases[i].form << ": " << lines[i].substr(lines[i].size() - 60);
    EXPECT_LT(lines[i].size(), Trel::log::kMaxTextBytes + 100) << cases[i].form;
  }
}

// A flood of different lines: the file starts afresh at the cap, three older
// files stay, and what they hold together is the newest lines, none missing.
TEST_F(LogFile, RotatesAtTheCapKeepingThreeOlderFiles) {
  Trel::log::set_file_limit(4096);
  constexpr int kLines = 400;  // about ten files' worth
  for (int i = 0; i < kLines; ++i) {
    const std::string text = fmt::format("line {:05} {}", i, std::string(60, 'z'));
    Trel::log::write(Trel::log::level::info, "flood", text, text);  // every line its own message
  }
  // Closing writes out everything before the parts are measured and read.
  Trel::log::close_file();

  std::string joined;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    const fs::path part = fs::path(file_.string() + suffix);
    ASSERT_TRUE(fs::exists(part)) << part;
    EXPECT_LE(fs::file_size(part), 4096u) << part;
    EXPECT_EQ(fs::status(part).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    joined += read_all(part);
  }
  EXPECT_FALSE(fs::exists(file_.string() + ".4"));
  const auto lines = lines_of(joined);
  ASSERT_GT(lines.size(), 100u);
  ASSERT_LT(lines.size(), static_cast<std::size_t>(kLines));
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const int expected = kLines - static_cast<int>(lines.size()) + static_cast<int>(k);
    ASSERT_NE(lines[k].find(fmt::format("flood: line {:05} ", expected)), std::string::npos) << lines[k];
  }
}

// A file of an earlier run above the cap starts afresh at the first line.
TEST_F(LogFile, AnOversizedFileOfAnEarlierRunIsRotatedFirst) {
  // The file is written while closed: 10000 'o' plus a newline, 10001 bytes. The first line after
  // the limit moves it whole to .1, leaving only "started" in the file.
  Trel::log::close_file();
  std::ofstream(file_) << std::string(10000, 'o') << "\n";
  ASSERT_TRUE(Trel::log::set_file(file_));
  Trel::log::set_file_limit(4096);
  Trel::log::info("core", "started");
  EXPECT_EQ(fs::file_size(file_.string() + ".1"), 10001u);
  EXPECT_EQ(lines_of(Logged()).size(), 1u);
}

// Many lines from one place a second: the first lines of each second as they
// come, then the last one with the count of the others held back.
TEST_F(LogFile, ManyLinesOfOnePlaceASecondAreWrittenAsTheLastWithTheCountHeldBack) {
  // Each step appends the endings it expects; seen counts the lines already checked. Within one
  // second, the first kBurstLines lines of a message are written and the rest are held. The next
  // write after the second ends first writes the last held line with the count of the others. For
  // 3000 refusals that count is 3000−kBurstLines−1. Other messages are never held.
  auto time = std::make_shared<Trel::manual_clock>();
  Trel::log::set_clock(time);
  const int burst = Trel::log::kBurstLines;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> new_lines;  // endings of the lines this step adds
  };
  const auto refuse = [](int n) {
    for (int i = 0; i < n; ++i) Trel::log::warning("http", "refused the connection of port {}", 40000 + i);
  };
  std::vector<std::string> first_second;
  for (int i = 0; i < burst; ++i) first_second.push_back(fmt::format("port {}", 40000 + i));
  const Step steps[] = {
      {"3000 refusals at once", [&] { refuse(3000); }, first_second},
      {"another message meanwhile is not held",
       [] { Trel::log::info("core", "started; local API on port {}", 5222); }, {"local API on port 5222"}},
      {"the second ends: the count comes before the next line",
       [&] {
         time->advance(1s);
         Trel::log::info("core", "quitting");
       },
       {fmt::format("port {} ({} more lines of \"refused the connection of port {{}}\" held back)", 40000 + 2999,
                    3000 - burst - 1),
        "core: quitting"}},
      {"a new second writes the message again",
       [&] { refuse(2); }, {"port 40000", "port 40001"}},
      {"a few a second are all written",
       [&] {
         for (int i = 0; i < 3; ++i) {
           time->advance(400ms);
           refuse(3);
         }
       },
       {"port 40000", "port 40001", "port 40002", "port 40000", "port 40001", "port 40002", "port 40000", "port 40001",
        "port 40002"}},
      {"the count of a second still open is written when the file closes",
       [&] {
         // kBurstLines+5 refusals hold back 5. Closing writes the last of them with "4 more
         // lines", since it is written itself.
         time->advance(1s);
         refuse(burst + 5);
         Trel::log::close_file();
       },
       [&] {
         auto v = first_second;
         v.push_back(fmt::format("port {} (4 more lines of \"refused the connection of port {{}}\" held back)",
                                 40000 + burst + 4));
         return v;
       }()},
      {"one line held back is written as it came",
       [&] {
         ASSERT_TRUE(Trel::log::set_file(file_));
         time->advance(1s);
         refuse(burst + 1);
         Trel::log::flush();
       },
       [&] {
         auto v = first_second;
         v.push_back(fmt::format("http: refused the connection of port {}", 40000 + burst));
         return v;
       }()},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    step.act();
    const auto lines = lines_of(read_all(file_));
    ASSERT_EQ(lines.size() - seen, step.new_lines.size()) << step.what << "\n" << read_all(file_);
    for (std::size_t i = 0; i < step.new_lines.size(); ++i)
      EXPECT_TRUE(lines[seen + i].ends_with(step.new_lines[i])) << step.what << ": " << lines[seen + i];
    seen = lines.size();
  }
}

// set_file fails when the folder is missing and leaves no file open. Logging afterwards must still
// return normally.
TEST(Log, UnwritableFileKeepsNoFile) {
  EXPECT_FALSE(Trel::log::set_file("/nonexistent-folder/x.log"));
  EXPECT_FALSE(Trel::log::has_file());
  Trel::log::info("test", "still fine");
}

}  // namespace
