/*
 * Tests the file helpers on a fixture install folder that holds bin/x.dll (10 bytes) and game (3
 * bytes). verify_files reads a list file named h in that folder. Each line of the list gives a
 * backslash-separated relative path, an expected size and a third field. Each size mismatch comes
 * back as a message with forward slashes, rooted at the folder. The other tests cover folder
 * sizes, write times as Unix seconds, listings filtered by predicate or whole-name regex, and disk
 * queries.
 */
#include "foundation/files.h"

#include "tests/support/temp_home.h"

#include <fstream>

namespace {
namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  test_support::temp_home home;
  fs::path dir = home.root() / "install";
  // The trailing slash matters: expected messages are built as folder plus relative path, e.g.
  // .../install/bin/missing.dll.
  std::string folder = dir.string() + "/";

  void SetUp() override {
    fs::create_directories(dir / "bin");
    write(dir / "bin/x.dll", std::string(10, 'x'));
    write(dir / "game", "abc");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Each call overwrites h, so every table row is checked against its own list alone.
  void list(const std::string& text) { write(dir / "h", text); }
};

TEST_F(Files, VerifyFilesAgainstTheirList) {
  struct row {
    const char* list;
    bool result;
    std::vector<std::string> messages;  // relative paths
  };
  // The table expects the following. CRLF line ends are accepted. A missing file or a wrong size
  // adds a message but still returns true, and the third field's value is not compared. A fourth
  // field is ignored, but an empty third field fails. A blank line fails after earlier lines were
  // reported. A two-field line fails. Paths climbing out with .. or starting at / are refused. An
  // empty list verifies.
  for (const row& r : std::initializer_list<row>{
           {"bin\\x.dll,10,abc\ngame,3,def\n", true, {}},
           {"bin\\x.dll,10,abc\r\ngame,3,def\r\n", true, {}},
           {"bin\\missing.dll,10,abc\ngame,3,def\n", true, {"bin/missing.dll"}},
           {"bin\\x.dll,11,abc\ngame,3,d\n", true, {"bin/x.dll"}},
           {"bin\\x.dll,10,abc,extra\n", true, {}},
           {"bin\\x.dll,10,,extra\n", false, {}},
           {"gone,1,a\n\ngame,3,def\n", false, {"gone"}},
           {"game,3\n", false, {}},
           {"..\\..\\etc\\passwd,1,a\n", false, {}},
           {"/etc/passwd,1,a\n", false, {}},
           {"", true, {}},
       }) {
    list(r.list);
    std::vector<std::string> messages;
    EXPECT_EQ(Trel::verify_files(folder, messages), r.result) << r.list;
    std::vector<std::string> expected;
    // Each message is "file size error: " plus folder plus the forward-slash path, e.g. folder +
    // "bin/missing.dll".
    for (const auto& rel : r.messages) expected.push_back("file size error: " + folder + rel);
    EXPECT_EQ(messages, expected) << r.list;
  }
}

TEST_F(Files, VerifyFilesWithoutAReadableList) {
  // None of the unreadable cases below (h missing, folder missing, empty path, h being a
  // directory) adds a message.
  std::vector<std::string> messages;
  EXPECT_FALSE(Trel::verify_files(folder, messages));  // no "h"
  EXPECT_FALSE(Trel::verify_files((home.root() / "nothing").string(), messages));
  EXPECT_FALSE(Trel::verify_files("", messages));
  fs::create_directory(dir / "h");  // exists but cannot be read as a list
  EXPECT_FALSE(Trel::verify_files(folder, messages));
  EXPECT_TRUE(messages.empty());
}

TEST_F(Files, SizesTimesAndListings) {
  // 13 is the 10-byte x.dll inside bin plus the 3-byte game, so the subfolder is counted; a
  // missing folder gives 0.
  EXPECT_EQ(Trel::get_folder_size(folder), 13u);
  EXPECT_EQ(Trel::get_folder_size(folder + "missing"), 0u);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  auto new_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir / "game", old_time);
  fs::last_write_time(dir / "bin/x.dll", new_time);
  // Turns a file-clock time into whole Unix seconds, the unit the write-time getters return;
  // duration_cast drops the sub-second part.
  auto unix_seconds = [](fs::file_time_type t) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
  };
  EXPECT_EQ(Trel::get_file_write_time((dir / "game").string()), unix_seconds(old_time));
  // The folder's latest time is the newer file (one hour ago), not game's 48-hour-old time;
  // missing and empty folders give 0.
  EXPECT_EQ(Trel::get_latest_write_time(folder), unix_seconds(new_time));
  EXPECT_EQ(Trel::get_newest_write_time((dir / "game").string()), unix_seconds(old_time));
  EXPECT_EQ(Trel::get_latest_write_time((home.root() / "missing").string()), 0);
  fs::create_directory(dir / "empty");
  EXPECT_EQ(Trel::get_latest_write_time((dir / "empty").string()), 0);

  // Predicate and folder are accepted in either order; only top-level files come back, so neither
  // bin nor the x.dll inside it is listed.
  auto files = Trel::for_each_in_folder([](const std::string&) { return true; }, folder);
  EXPECT_EQ(files, std::vector<std::string>{"game"});
  EXPECT_TRUE(Trel::for_each_in_folder(folder + "missing", [](const std::string&) { return true; }).empty());
  // b.n matches all of bin while gam matches only part of game, so only bin is listed; an invalid
  // pattern such as ([ gives an empty list.
  auto matching = Trel::list_matching_files(folder, "b.n|gam");
  EXPECT_EQ(matching, std::vector<std::string>{"bin"});  // the whole name must match
  EXPECT_TRUE(Trel::list_matching_files(folder, "([").empty());
}

TEST_F(Files, DiskFacts) {
  std::uint64_t free = 0;
  // A path not created yet still yields free space; an empty path fails, and the one-argument form
  // returns the amount directly.
  EXPECT_TRUE(Trel::get_disk_free_space(folder + "not/yet", free));
  EXPECT_GT(free, 0u);
  EXPECT_FALSE(Trel::get_disk_free_space("", free));
  EXPECT_GT(Trel::get_disk_free_space(folder), 0u);
  EXPECT_FALSE(Trel::get_volume_file_system(folder).empty());
  EXPECT_EQ(Trel::get_volume_file_system(""), "");
}

}  // namespace
