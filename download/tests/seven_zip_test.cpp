// Unpacking 7z packages with the real 7-Zip console: archives are made with
// `7zz a` at test time, hostile ones included.

#include "download/seven_zip.h"
#include "download/tests/endless_tool.h"
#include "download/tests/temp_folder.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <random>
#include <signal.h>
#include <stop_token>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The SevenZipTest fixture skips each of its tests when this path is not executable; the
// SevenZipListing tests run only the parsers and do not need the tool.
constexpr const char* kTool = "/usr/bin/7zz";

class SevenZipTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kTool, X_OK) != 0) GTEST_SKIP() << "7zz is not installed (package 7zip)";
    // Naming the folder after the process id and a steady-clock tick keeps concurrent runs out of
    // each other's folders.
    home = fs::temp_directory_path() /
           ("ravo-7z-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(home / "src/game/data");
    Write(home / "src/game/run.sh", "#!/bin/sh\n");
    Write(home / "src/game/data/level.bin", std::string(200000, 'x'));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing when the folder is already gone.
    fs::remove_all(home, ec);
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Runs `7zz a` in `folder` with the arguments; true on exit 0.
  bool Pack(const fs::path& folder, std::vector<std::string> args) {
    // -bso0 and -bsp0 silence the tool's standard output and progress streams while packing.
    args.insert(args.begin(), {kTool, "a", "-bso0", "-bsp0"});
    platform::spawn_options options;
    options.working_folder = folder;
    // A missing exit code and a non-zero one both count as failure.
    auto code = platform::start_and_wait(args, options, std::chrono::minutes(2));
    return code && *code == 0;
  }
  sevenzip::Outcome Extract(const fs::path& archive, const std::string& password = "") {
    // Every percent the extractor reports is appended to percents, which the tests check for order
    // and for a final 100.
    return sevenzip::Extract(kTool, archive.string(), (home / "out").string(), password,
                             [this](int p) { percents.push_back(p); });
  }
  // Every file under the folder, relative.
  static std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error_code form, a missing root gives an empty list instead of throwing; folders
    // are listed too, and sorting makes two trees comparable regardless of walk order.
    for (auto& e : fs::recursive_directory_iterator(root, ec))
      files.push_back(fs::relative(e.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
  }

  fs::path home;
  std::vector<int> percents;
};

TEST(SevenZipListing, EntriesThatLeaveTheTargetAreFound) {
  const std::string head = "Path = x.7z\nType = 7z\n\n----------\n";
  struct Case {
    std::string entries;
    std::string bad;
  } cases[] = {
      {"Path = a/b.txt\nAttributes = A -rw-r--r--\n\nPath = a\nAttributes = D drwxr-xr-x\n", ""},
      {"Path = ../evil\nAttributes = A -rw-r--r--\n", "../evil"},
      {"Path = a/../../evil\n", "a/../../evil"},
      {"Path = a\\..\\evil\n", "a\\..\\evil"},
      {"Path = /etc/cron.d/x\n", "/etc/cron.d/x"},
      {"Path = C:\\x\n", "C:\\x"},
      {"Path = ok\r\nPath = link\r\nAttributes = A lrwxrwxrwx\r\n", "link"},
      {"Path = hard\nHard Link = other\n", "hard"},
      {"Path = a..b/..c\n", ""},
      {"Path = " + std::string(100000, 'a') + "\n", ""},
  };
  // Each case expects the first unsafe path, or an empty string when there is none: climbs with /
  // and \, absolute Unix and drive paths, a symlink marked by an l attribute under CR LF, a hard
  // link, dots that are not a ".." component, and a 100000-character name.
  for (const auto& c : cases) {
    EXPECT_EQ(sevenzip::FindUnsafeEntry(sevenzip::ParseListing(head + c.entries)), c.bad) << c.entries.substr(0, 60);
  }
  // The archive's own header block is not an entry.
  EXPECT_TRUE(sevenzip::ParseListing("Path = /abs/x.7z\nType = 7z\n").empty());
}

// The tool's output arrives in pieces that cut lines anywhere, CR LF pairs
// included: every cut gives the entries of the whole.
TEST(SevenZipListing, PiecesCutAnywhereGiveTheEntriesOfTheWhole) {
  // The listing mixes CR LF and bare LF, gives one entry an empty Hard Link value and ends without
  // a newline; the wanted result shows that only the lrwxrwxrwx entry counts as a link.
  const std::string listing =
      "Path = x.7z\r\nType = 7z\r\n\r\n----------\r\nPath = a/b.txt\r\nAttributes = A -rw-r--r--\r\n\r\n"
      "Path = link\r\nAttributes = A lrwxrwxrwx\r\n\r\nPath = ../evil\nHard Link = \nPath = last";
  const auto flat = [](const std::vector<sevenzip::Entry>& entries) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : entries) out.emplace_back(e.path, e.link);
    return out;
  };
  const std::vector<std::pair<std::string, bool>> want = {
      {"a/b.txt", false}, {"link", true}, {"../evil", false}, {"last", false}};
  ASSERT_EQ(flat(sevenzip::ParseListing(listing)), want);
  // Cuts run from 0 to the full size, so an empty first or second piece is covered too, and the
  // byte-wise feed below splits every CR LF pair.
  for (std::size_t cut = 0; cut <= listing.size(); ++cut) {
    sevenzip::ListingParser parser;
    parser.Feed(std::string_view(listing).substr(0, cut));
    parser.Feed(std::string_view(listing).substr(cut));
    EXPECT_EQ(flat(parser.Finish()), want) << "cut at " << cut;
  }
  sevenzip::ListingParser byteWise;
  for (char c : listing) byteWise.Feed(std::string_view(&c, 1));
  EXPECT_EQ(flat(byteWise.Finish()), want);
}

TEST(SevenZipListing, PercentIsTheLastOneShown) {
  // Progress is redrawn with backspaces, so 57 is taken as the last value; a bare % is skipped and
  // 9999% yields -1.
  EXPECT_EQ(sevenzip::LastPercent("  0%\b\b\b\b 12% 1 - a\b\b\b 57% 2 - b"), 57);
  EXPECT_EQ(sevenzip::LastPercent("100%"), 100);
  EXPECT_EQ(sevenzip::LastPercent("Everything is Ok"), -1);
  EXPECT_EQ(sevenzip::LastPercent("% 5%"), 5);
  EXPECT_EQ(sevenzip::LastPercent("9999%"), -1);
}

TEST_F(SevenZipTest, AGoodArchiveUnpacksToThePackedTree) {
  // The password holds a double quote and a space, so it has to reach the tool intact; packing "."
  // stores the folder's contents, which lets the extracted tree match src/game.
  ASSERT_TRUE(Pack(home / "src/game", {"-mx1", "-pse\"cret word", (home / "g.7z").string(), "."}));
  auto outcome = Extract(home / "g.7z", "se\"cret word");
  ASSERT_EQ(outcome.result, sevenzip::Result::kOk) << outcome.detail;
  EXPECT_EQ(Tree(home / "out"), Tree(home / "src/game"));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

TEST_F(SevenZipTest, HostileOrBrokenArchivesWriteNothing) {
  // Entries that climb out, absolute ones and links.
  fs::create_directories(home / "src/deep/in");
  Write(home / "src/deep/escape.txt", "x");
  // -spf keeps the full path as given, so the entry name keeps its ../ and abs.7z stores an
  // absolute path; -snl stores the symlink as a link instead of its target.
  ASSERT_TRUE(Pack(home / "src/deep/in", {"-spf", (home / "climb.7z").string(), "../escape.txt"}));
  ASSERT_TRUE(Pack(home, {"-spf", (home / "abs.7z").string(), (home / "src/deep/escape.txt").string()}));
  fs::create_symlink("/etc", home / "src/game/etc");
  ASSERT_TRUE(Pack(home / "src/game", {"-snl", (home / "link.7z").string(), "etc", "run.sh"}));
  // Removing the link after packing keeps the source tree free of a link to /etc for the snapshots
  // below.
  fs::remove(home / "src/game/etc");
  // A corrupt one: a good archive cut in half.
  ASSERT_TRUE(Pack(home / "src/game", {"-mx1", (home / "good.7z").string(), "."}));
  fs::copy_file(home / "good.7z", home / "cut.7z");
  fs::resize_file(home / "cut.7z", fs::file_size(home / "good.7z") / 2);
  ASSERT_TRUE(Pack(home / "src/game", {"-mx1", "-ppw", (home / "locked.7z").string(), "."}));
  // 4096 copies of one byte value, which the tool cannot list as an archive.
  Write(home / "noise.7z", std::string(4096, '\x37'));

  struct Case {
    const char* archive;
    std::string password;
    sevenzip::Result want;
  } cases[] = {
      {"climb.7z", "", sevenzip::Result::kUnsafeEntry},
      {"abs.7z", "", sevenzip::Result::kUnsafeEntry},
      {"link.7z", "", sevenzip::Result::kUnsafeEntry},
      {"cut.7z", "", sevenzip::Result::kListFailed},
      {"noise.7z", "", sevenzip::Result::kListFailed},
      {"missing.7z", "", sevenzip::Result::kListFailed},
      {"locked.7z", "wrong", sevenzip::Result::kExtractFailed},
      {"locked.7z", "", sevenzip::Result::kExtractFailed},
  };
  // Snapshot of everything under home; after each case the out folder is removed and the rest must
  // be unchanged, so any write outside the target shows up.
  const auto homeBefore = Tree(home);
  for (const auto& c : cases) {
    auto outcome = Extract(home / c.archive, c.password);
    EXPECT_EQ(outcome.result, c.want) << c.archive << ": " << outcome.detail;
    if (c.want == sevenzip::Result::kUnsafeEntry) {
      EXPECT_FALSE(outcome.detail.empty());
    }
    std::error_code ec;
    fs::remove_all(home / "out", ec);
    EXPECT_EQ(Tree(home), homeBefore) << c.archive << " wrote outside the target";
  }
  // A tool path that does not exist gives kToolMissing; the progress callback may be null.
  EXPECT_EQ(sevenzip::Extract((home / "no-7zz").string(), (home / "good.7z").string(), (home / "out").string(), "",
                              nullptr)
                .result,
            sevenzip::Result::kToolMissing);
}

}  // namespace

namespace {

// The password of an encrypted package in volumes (names encrypted too)
// reaches the tool on its standard input: it never shows on a command line,
// and quotes or blanks in it are just characters.
TEST_F(SevenZipTest, EncryptedVolumesTakeThePasswordOnStandardInput) {
  // 600000 bytes from a fixed seed barely compress, so with -v100k volumes of 100 KiB the archive
  // spans about six volumes, which the check for p.7z.003 relies on.
  std::string noise(600000, '\0');
  std::mt19937 random(7);
  for (char& ch : noise) ch = static_cast<char>(random());
  Write(home / "src/game/data/big.bin", noise);  // does not compress: several volumes
  const fs::path wrapper = home / "7zz-recording";
  // The wrapper appends its arguments to "<wrapper>.args" and then execs the real tool with the
  // same arguments, so every command line the extractor runs is recorded.
  Write(wrapper, "#!/bin/sh\necho \"$@\" >>\"$0.args\"\nexec " + std::string(kTool) + " \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  struct Case {
    std::string packed, given;
    sevenzip::Result want;
  } cases[] = {
      {"pw-secret", "pw-secret", sevenzip::Result::kOk},
      {"a \"quoted\" -oelsewhere pass", "a \"quoted\" -oelsewhere pass", sevenzip::Result::kOk},
      {"pw-secret", "pw-wrong", sevenzip::Result::kListFailed},
      {"pw-secret", "", sevenzip::Result::kListFailed},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(home / "vol", ec);
    fs::create_directories(home / "vol");
    // -mhe=on also encrypts the headers, so even listing needs the password; that is why a wrong
    // or empty one fails as kListFailed here, while locked.7z above fails only at extraction.
    ASSERT_TRUE(Pack(home / "src/game", {"-mx1", "-mhe=on", "-v100k", "-p" + c.packed, (home / "vol/p.7z").string(), "."}));
    ASSERT_TRUE(fs::exists(home / "vol/p.7z.003"));
    percents.clear();
    fs::remove_all(home / "out", ec);
    const auto outcome = sevenzip::Extract(wrapper.string(), (home / "vol/p.7z.001").string(),
                                           (home / "out").string(), c.given, [this](int p) { percents.push_back(p); });
    EXPECT_EQ(outcome.result, c.want) << c.given << ": " << outcome.detail;
    if (c.want == sevenzip::Result::kOk) {
      EXPECT_EQ(Tree(home / "out"), Tree(home / "src/game")) << c.given;
      EXPECT_EQ(percents.back(), 100);
    } else {
      EXPECT_FALSE(fs::exists(home / "out/data/big.bin")) << c.given;
    }
    // The args file accumulates across cases, so each check also scans the command lines of the
    // earlier runs.
    std::ifstream in(wrapper.string() + ".args");
    const std::string args((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(args.empty());
    if (!c.given.empty()) {
      EXPECT_EQ(args.find(c.given), std::string::npos) << "on the command line: " << args;
    }
    // No -p switch may appear at all, not just the given password.
    EXPECT_EQ(args.find(" -p"), std::string::npos) << args;
  }
}

// A stop ends the tool whether it heeds SIGTERM or not (then SIGKILL after
// the grace), gives kStopped, and a stop before the start runs no tool.
TEST(SevenZipStop, AStopEndsTheToolAndSaysSo) {
  const fs::path home = tasktest::MakeTempFolder();
  for (bool ignoresTerm : {false, true}) {
    SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
    const fs::path tool = tasktest::MakeEndlessTool(home, ignoresTerm);
    std::stop_source stop;
    // The callback and the stopper thread share this value, hence the atomic.
    std::atomic<int> shown{-1};
    const auto begun = std::chrono::steady_clock::now();
    std::thread stopper([&] {
      // Waits up to 3000 × 10 ms = 30 s for a shown percent of at least 5, then requests the stop
      // either way.
      for (int i = 0; i < 3000 && shown < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.request_stop();
    });
    const auto outcome = sevenzip::Extract(tool.string(), (home / "p.7z").string(), (home / "out").string(), "",
                                           [&](int p) { shown = p; }, stop.get_token());
    stopper.join();
    EXPECT_EQ(outcome.result, sevenzip::Result::kStopped) << outcome.detail;
    // The last percent shown before the stop must be exactly 5.
    EXPECT_EQ(shown, 5);
    // The tool sleeps a minute: it was ended, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  }
  std::stop_source early;
  early.request_stop();
  // The stop is requested before Extract is called, so the result must be kStopped whatever the
  // tool would have done.
  const auto outcome = sevenzip::Extract("/bin/false", (home / "p.7z").string(), (home / "out").string(), "", nullptr,
                                         early.get_token());
  EXPECT_EQ(outcome.result, sevenzip::Result::kStopped);
  fs::remove_all(home);
}

}  // namespace
