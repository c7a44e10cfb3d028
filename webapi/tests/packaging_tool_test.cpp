// The packaging tool runs against a recording stand-in of qz.exe: the
// arguments it gets, its working folder, and the kZipFileFinish records of
// each outcome.

#include "foundation/message_bus.h"
#include "webapi/packaging_tool.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <thread>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bus = Trel::bus;

namespace {

// Records its arguments (one a line) and working folder, writes the archive
// named by --zipFilePath= with the size in "plan", and exits with the plan's code.
constexpr char kFakeTool[] = R"(#!/bin/sh
here=$(dirname "$0")
: > "$here/args.txt"
for a in "$@"; do printf '%s\n' "$a" >> "$here/args.txt"; done
pwd > "$here/cwd.txt"
read bytes code < "$here/plan"
for a in "$@"; do
  case "$a" in --zipFilePath=*) zip="${a#--zipFilePath=}";; esac
done
if [ "$bytes" -gt 0 ] && [ -n "$zip" ]; then head -c "$bytes" /dev/zero > "$zip"; fi
exit "$code"
)";

// Runs PackagingTool against the script written as qz.exe in tool_ and collects each
// kZipFileFinish record published on bus_. A test sets the script's outcome with Plan, waits for
// the record with NextRecord, then reads args.txt and cwd.txt back with Lines.
class Packaging : public ::testing::Test {
 protected:
  void SetUp() override {
    // tool_ ends with a slash so that file names can be appended to it directly.
    tool_ = (dir_ / "tool").string() + "/";
    fs::create_directories(tool_);
    std::ofstream(tool_ + "qz.exe") << kFakeTool;
    // owner_all includes the execute bit, without which the script could not be started.
    fs::permissions(tool_ + "qz.exe", fs::perms::owner_all);
    // Records arrive through the bus, so the queue is guarded by mutex_, and done_ wakes a waiting
    // NextRecord.
    bus::subscribe<kZipFileFinish>(bus_, [this](std::string record) {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
      done_.notify_all();
    }, "recorder");
  }
  void Plan(int bytes, int code) { std::ofstream(tool_ + "plan") << bytes << " " << code << "\n"; }
  std::string NextRecord() {
    std::unique_lock lock(mutex_);
    // A missing record fails the test after 30 s instead of hanging, and an empty text is
    // returned.
    EXPECT_TRUE(done_.wait_for(lock, 30s, [&] { return !records_.empty(); }));
    if (records_.empty()) return "";
    auto r = records_.front();
    records_.erase(records_.begin());
    return r;
  }
  std::vector<std::string> Lines(const std::string& file) {
    std::ifstream in(tool_ + file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string GameFolder(std::uint64_t bytes) {
    const auto folder = dir_ / "game";
    fs::create_directories(folder / "sub");
    // The file's size sets the installed size the tool reports; it sits in a subfolder, so the
    // expected installedSize shows that nested files are counted.
    std::ofstream(folder / "sub/data", std::ios::binary) << std::string(bytes, 'x');
    return folder.string();
  }

  test_support::temp_folder dir_;
  std::string tool_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> records_;
  bus::ravo_bus bus_{1};  // last: it goes first, before what its listener uses
};

// The first folder value holds a quote and a second --zipFilePath=, yet must arrive as one
// argument. Backslashes become slashes, appId above 2^32 and fromPackageId -5 keep their full
// values, and --diff=hdiff comes last.
TEST_F(Packaging, EachValueIsOneArgumentAndTheToolRunsInItsFolder) {
  Plan(0, 0);
  PackagingTool(bus_, tool_).BuildDiff({R"(C:\a\b" --zipFilePath="x)", R"(C:\out\p.zip)", "D:\\dev",
                                        4294967297ull, -5});
  // The record is published only after the tool has exited, so args.txt and cwd.txt are complete
  // once it arrives.
  NextRecord();
  EXPECT_EQ(Lines("args.txt"), (std::vector<std::string>{R"(--fromFolder=C:/a/b" --zipFilePath="x)",
                                                         "--zipFilePath=C:/out/p.zip", "--developerPath=D:/dev",
                                                         "--appId=4294967297", "--fromPackageId=-5",
                                                         "--diff=hdiff"}));
  // canonical resolves the trailing slash and any links, so the two folders compare equal.
  EXPECT_EQ(fs::path(Lines("cwd.txt").at(0)), fs::canonical(tool_));

  PackagingTool(bus_, tool_).ZipFolder("F", R"(C:\\x\\y.zip)");
  const std::string record = NextRecord();
  // ZipFolder passes values without BuildDiff's slash conversion, and the doubled backslashes are
  // expected to arrive as single ones.
  EXPECT_EQ(Lines("args.txt"), (std::vector<std::string>{"--fromFolder=F", R"(--zipFilePath=C:\x\y.zip)"}));
}

TEST_F(Packaging, ResultRecordsOfEachOutcome) {
  struct Case {
    const char* what;
    int bytes, code;
    bool preexisting;
    std::string record;
    bool archiveLeft;
  };
  // The archive path holds a space and quotes, so the record must escape it; zipJson is that
  // escaped form, as rapidjson writes it.
  const std::string zip = (dir_ / "out \"q\".zip").string();
  rapidjson::Document d;
  std::string zipJson;
  {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    w.String(zip.c_str());
    zipJson = b.GetString();
  }
  // A 300 KiB archive is expected as packageSize 1 and the folder of 2 MiB plus 100 bytes as
  // installedSize 2. Exit 3 gives exitCode -1 without installedSize and deletes an archive the run
  // made, but not a file that was already there. Exit 0 with no archive also gives exitCode -1 and
  // an empty path.
  const std::vector<Case> cases = {
      {"archive and exit 0", 300 * 1024, 0, false,
       R"({"isRunSucceed":1,"exitCode":0,"zipFilePath":)" + zipJson + R"(,"packageSize":1,"installedSize":2})", true},
      {"exit 3 deletes the archive it made", 300 * 1024, 3, false,
       R"({"isRunSucceed":1,"exitCode":-1,"zipFilePath":)" + zipJson + R"(,"packageSize":0})", false},
      {"exit 3 keeps a file that was there before", 0, 3, true,
       R"({"isRunSucceed":1,"exitCode":-1,"zipFilePath":)" + zipJson + R"(,"packageSize":0})", true},
      {"no archive", 0, 0, false,
       R"({"isRunSucceed":1,"exitCode":-1,"zipFilePath":"","packageSize":0,"installedSize":0})", false},
  };
  const std::string folder = GameFolder(2 * 1048576 + 100);
  for (const auto& c : cases) {
    // Each case starts without the archive, so whatever exists afterwards comes from that case
    // alone.
    fs::remove(zip);
    if (c.preexisting) std::ofstream(zip) << "the user's own file";
    Plan(c.bytes, c.code);
    PackagingTool(bus_, tool_).ZipFolder(folder, zip);
    const std::string record = NextRecord();
    EXPECT_EQ(record, c.record) << c.what;
    // The record must also parse as JSON, not only equal the expected text.
    EXPECT_FALSE(d.Parse(record.c_str()).HasParseError()) << c.what;
    EXPECT_EQ(fs::exists(zip), c.archiveLeft) << c.what;
  }
}

TEST_F(Packaging, AMissingToolStillEndsInAFailureRecord) {
  fs::remove(tool_ + "qz.exe");
  PackagingTool(bus_, tool_).BuildDiff({"a", "b.zip", "c", 1, 2});
  EXPECT_EQ(NextRecord(), R"({"isRunSucceed":0,"exitCode":-1,"zipFilePath":"","packageSize":0,"installedSize":0})");
  // A 5000-character folder makes the command line too long to start, which is expected to end in
  // the same failure record as a missing tool.
  PackagingTool(bus_, tool_).ZipFolder(std::string(5000, 'f'), "b.zip");  // too long a command line
  EXPECT_EQ(NextRecord(), R"({"isRunSucceed":0,"exitCode":-1,"zipFilePath":"","packageSize":0,"installedSize":0})");
}

TEST_F(Packaging, TestHashStartsTheToolWithTheFolder) {
  Plan(0, 0);
  PackagingTool(bus_, tool_).TestAppHash(R"(C:\games\x y)");
  // TestAppHash publishes no record to wait for, so this polls for up to 15 s for cwd.txt, which
  // the script writes after args.txt.
  for (int i = 0; i < 300 && Lines("cwd.txt").empty(); ++i) std::this_thread::sleep_for(50ms);
  // Backslashes in the folder are expected to become double slashes.
  EXPECT_EQ(Lines("args.txt"), (std::vector<std::string>{"testhash", "C://games//x y"}));
}

}  // namespace
