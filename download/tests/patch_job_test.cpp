// The patch job over a game folder and an unpacked package made at test
// time with the real tvr: the whole list applied, list errors and unsafe
// paths refused with nothing touched, a failing difference reported with its
// file, a record of an interrupted run taken up, a tool that cannot start or
// hangs, and the tool's cache option by installed memory.
#include "download/patch_job.h"

#include "platform/process.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {
namespace fs = std::filesystem;
using download::InstallPatchTaskInfo;

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, which
// wait_started relies on while the waiting tool has not yet written its id.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folders first and truncates, so rewriting a shorter list never leaves the
// tail of an earlier one.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// Deterministic filler: the same size and seed always give the same bytes, because each char is
// the low byte of one mt19937 output.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}
// Every regular file below the folder with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are paths relative to root, so trees of different folders compare by layout and content;
  // a missing root gives an empty map rather than throwing.
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_text(e.path());
  }
  return files;
}

// Collects what the job reports: progress pairs, the finished result name and the release mode.
// The promise can be set only once, so every test that starts another job first installs a fresh
// host.
class recording_host : public download::patch_host {
 public:
  // The lock keeps appends ordered if reports arrive from a thread other than the test's; the
  // first argument is ignored.
  void patch_progress(std::uint64_t, std::size_t done, std::size_t total) override {
    std::lock_guard lock(mutex);
    progress.emplace_back(done, total);
  }
  void patch_finished(std::uint64_t app_id, const std::string& name) override {
    // Every job in these tests is built with app id 77, so any other id reaching the host fails
    // the test.
    EXPECT_EQ(app_id, 77u);
    finished.set_value(name);
  }
  // Stays -1 until the job calls it; the tests expect 4 once the last reference to a job is gone.
  void release_downloader(int mode) override { released = mode; }
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  std::promise<std::string> finished;
  int released = -1;
};

class PatchJob : public ::testing::Test {
 protected:
  test_support::temp_home home;
  fs::path library = home.root() / "games";
  fs::path game = library / "Star Game";
  fs::path package = home.root() / "update/unpacked";
  fs::path record = home.root() / "updatetask.json";
  // The real tool comes from the build tree named by RAVO_TEST_BINARY_DIR.
  std::string tvr = std::string(std::getenv("RAVO_TEST_BINARY_DIR")) + "/bin/tvr";
  std::shared_ptr<recording_host> host = std::make_shared<recording_host>();
  // Version A of the game and what the package makes of it.
  std::string big_a = noise(300'000, 1);
  // big_b copies big_a, replaces 50 bytes at offset 1000 with other noise and appends "tail"
  // (300004 bytes), so the difference stays small. It can read big_a because big_a is declared,
  // and so initialised, first.
  std::string big_b = [this] { std::string s = big_a; s.replace(1000, 50, noise(50, 2)); return s + "tail"; }();

  // The game starts at version A (big.pak, readme.txt, old.cfg). The package holds the new file
  // and a difference from A's big.pak to big_b; the B copy is removed afterwards so only the
  // difference carries version B.
  void SetUp() override {
    write_text(game / "bin/big.pak", big_a);
    write_text(game / "readme.txt", "same");
    write_text(game / "old.cfg", "gone soon");
    write_text(package / "diff/new/extra.dat", "brand new");
    write_text(package / "B/big.pak", big_b);
    ASSERT_EQ(make_difference(game / "bin/big.pak", package / "B/big.pak", package / "diff/big.pak.dif"), 0);
    fs::remove_all(package / "B");
  }

  int make_difference(const fs::path& from, const fs::path& to, const fs::path& diff) {
    // value_or(-1) turns a run that gives no exit code into a failure the ASSERT in SetUp catches.
    return platform::start_and_wait({tvr, "--make", "--segment-size=64k", from, to, diff}, {},
                                    std::chrono::seconds(60))
        .value_or(-1);
  }

  download::patch_environment environment(std::string tool = {}) {
    // An empty tool means the real tvr; 16384 MB lies in the top band of patch_cache_megabytes,
    // and the record path is where the job keeps its progress.
    download::patch_environment e;
    e.tool = tool.empty() ? tvr : tool;
    e.progress_file = record.string();
    e.memory_mb = 16384;
    e.tool_limit = std::chrono::seconds(120);
    return e;
  }

  std::shared_ptr<InstallPatchTaskInfo> job(download::patch_environment e) {
    // The package path keeps its trailing slash; the task carries app id 77, package 2 (as the
    // record's "package" field shows), the library, the game folder name and a note that recovery
    // hands back.
    return std::make_shared<InstallPatchTaskInfo>(package.string() + "/", download::patch_task{77, 2, library.string(), "Star Game", "note"},
                                                  host, std::move(e));
  }

  std::string run(const std::shared_ptr<InstallPatchTaskInfo>& j) {
    // The future is taken before Start so a result posted at once is not missed; a job that never
    // finishes yields "timed out" after two minutes instead of blocking the test.
    auto f = host->finished.get_future();
    j->Start();
    if (f.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return "timed out";
    return f.get();
  }

  // A tool that writes its process id to `started`, then waits for `go`
  // before it does the tool's work.
  fs::path started = home.root() / "started", go = home.root() / "go";
  // The script writes its own pid, then exec's tvr with the same arguments, so the written pid is
  // the process that becomes the tool; that is what the kill(pid, 0) check in the abandon test
  // probes.
  fs::path waiting_tool() {
    const fs::path tool = home.root() / "waiting_tvr";
    write_text(tool, "#!/bin/sh\necho $$ > '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                         "' ]; do sleep 0.02; done\nexec '" + tvr + "' \"$@\"\n");
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
  }
  // The waiting tool's process id once it runs; 0 when it does not start.
  int wait_started() {
    // 3000 polls of 20 ms, about a minute. Only a line ending in a newline is accepted, so a
    // half-written id is never parsed; 0 means the tool never started.
    for (int i = 0; i < 3000; ++i) {
      const std::string text = read_text(started);
      if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  // Exercises the reader's tolerance: CRLF endings, a leading slash and a leading backslash, one
  // line of each action. The deletion has an empty third field.
  static constexpr const char* kList =
      "dif,/bin/big.pak,big.pak.dif\r\n"
      "sam,\\readme.txt,readme.txt\r\n"
      "new,new/extra.dat,new/extra.dat\r\n"
      "del,old.cfg,\r\n";
};

TEST_F(PatchJob, AppliesTheWholeList) {
  // Before Start the result reads as running. Afterwards the game matches version B exactly
  // (old.cfg gone), the record is removed and the last progress report is 4 of 4.
  write_text(package / "diff/app.patch", kList);
  auto j = job(environment());
  EXPECT_EQ(j->result(), download::kPatchResultRunning);
  EXPECT_EQ(run(j), "allSucceed");
  EXPECT_EQ(tree(game), (std::map<std::string, std::string>{
                            {"bin/big.pak", big_b}, {"new/extra.dat", "brand new"}, {"readme.txt", "same"}}));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(j->GetFailedFiles().empty());
  EXPECT_EQ(host->progress.back(), std::make_pair(std::size_t{4}, std::size_t{4}));
  // release_downloader is seen only after the last reference to the job is dropped.
  j.reset();
  EXPECT_EQ(host->released, 4);
}

TEST_F(PatchJob, ListErrorsAndUnsafePathsTouchNothing) {
  struct row {
    const char* name;
    std::function<void()> prepare;
    const char* result;
  };
  const fs::path list = package / "diff/app.patch";
  // The rows run in order and share one list file: the folder row leaves a directory at the list
  // path, so the next row removes it before writing. Later rows overwrite a plain file.
  const std::vector<row> rows = {
      {"no list", [&] { fs::remove_all(list); }, "patchListFileNotFound"},
      {"a list that is a folder", [&] { fs::remove_all(list); fs::create_directories(list); }, "patchListFileCanNotOpen"},
      {"a two-field line", [&] { fs::remove_all(list); write_text(list, std::string(kList) + "dif,bin/big.pak\n"); }, "patchListFileInvalid"},
      {"new climbing out", [&] { write_text(list, std::string(kList) + "new,../../evil,new/extra.dat\n"); }, "patchListFileInvalid"},
      {"dif climbing out with backslashes", [&] { write_text(list, "dif,..\\..\\evil,big.pak.dif\n"); }, "patchListFileInvalid"},
      {"a drive path", [&] { write_text(list, "new,C:\\evil,new/extra.dat\n"); }, "patchListFileInvalid"},
      {"a package path climbing out", [&] { write_text(list, "new,x.dat,../../../etc/passwd\n"); }, "patchListFileInvalid"},
      {"del climbing out", [&] { write_text(list, "del,bin/../../outside.txt,\n"); }, "patchListFileInvalid"},
  };
  // A file one level above the game, where "bin/../../outside.txt" resolves, so a deletion that
  // escaped the game folder would show.
  write_text(library / "outside.txt", "keep");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.prepare();
    // A new host per row, since each host's promise takes one result.
    host = std::make_shared<recording_host>();
    // The snapshot covers the whole home, so equality afterwards proves that no game file, staging
    // folder or record was written or removed.
    const auto expected_tree = tree(home.root());
    EXPECT_EQ(run(job(environment())), r.result);
    EXPECT_EQ(tree(home.root()), expected_tree);
  }
  EXPECT_EQ(tree(library), (std::map<std::string, std::string>{
                               {"Star Game/bin/big.pak", big_a}, {"Star Game/old.cfg", "gone soon"},
                               {"Star Game/readme.txt", "same"}, {"outside.txt", "keep"}}));
}

TEST_F(PatchJob, AFailingDifferenceIsReportedWithItsFile) {
  // Flipping one byte in the middle of the difference makes the real tool fail on that entry only.
  std::string damaged = read_text(package / "diff/big.pak.dif");
  damaged[damaged.size() / 2] ^= 0x55;
  write_text(package / "diff/big.pak.dif", damaged);
  write_text(package / "diff/app.patch", kList);
  auto j = job(environment());
  EXPECT_EQ(run(j), "hasFileFailed");
  // The failed file is reported by its normalised relative path, without a leading slash.
  EXPECT_EQ(j->GetFailedFiles(), std::vector<std::string>{"bin/big.pak"});
  EXPECT_NE(j->items()[0].resultCode, 0);
  EXPECT_EQ(read_text(game / "bin/big.pak"), big_a);  // untouched, no temporary beside it
  // Only big.pak remains in bin, so no staged or temporary output was left beside it.
  EXPECT_EQ(tree(game / "bin").size(), 1u);
  EXPECT_EQ(read_text(game / "new/extra.dat"), "brand new");  // the other entries went on
  EXPECT_FALSE(fs::exists(game / "old.cfg"));
}

TEST_F(PatchJob, ARecordedRunIsTakenUpAndEveryEntrySeesTheEntriesBeforeDone) {
  // A fake tool that keeps the progress record as it is when each "dif" runs.
  const fs::path seen = home.root() / "seen";
  fs::create_directories(seen);
  const fs::path tool = home.root() / "fake_tvr";
  write_text(tool, "#!/bin/sh\ncp '" + record.string() + "' '" + seen.string() + "/'\"$(basename \"$5\")\"\n: > \"$6\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  write_text(package / "diff/second.dif", "x");
  write_text(package / "diff/third.dif", "x");
  write_text(package / "diff/app.patch",
             "dif,bin/big.pak,big.pak.dif\nsam,readme.txt,readme.txt\ndif,a.bin,second.dif\ndif,b.bin,third.dif\n");
  // The earlier run staged the first two entries, then was stopped.
  write_text(library / ".Star Game.patching/0", big_b);
  {
    // Only checks that the list reads as four entries; this job is never started.
    auto first = job(environment(tool.string()));
    auto items = first->items();
    ASSERT_EQ(items.size(), 4u);
  }
  // The record marks entries 0 and 1 as applied (resultCode 0) and 2 and 3 as pending (-1),
  // matching the list and the package.
  write_text(record, R"({"appId": 77, "package": 2, "installTo": ")" + library.string() + R"(", "patchFolder": ")" +
                         package.string() + R"(/", "process": [
    {"index": 0, "applyToRelativePath": "bin/big.pak", "patchRelativePath": "big.pak.dif", "resultCode": 0, "isApply": true},
    {"index": 1, "applyToRelativePath": "readme.txt", "patchRelativePath": "readme.txt", "resultCode": 0, "isApply": true},
    {"index": 2, "applyToRelativePath": "a.bin", "patchRelativePath": "second.dif", "resultCode": -1, "isApply": false},
    {"index": 3, "applyToRelativePath": "b.bin", "patchRelativePath": "third.dif", "resultCode": -1, "isApply": false}]})");
  EXPECT_EQ(run(job(environment(tool.string()))), "allSucceed");
  // Only second.dif and third.dif left a copy, so the recorded entries were not run again.
  EXPECT_EQ(tree(seen).size(), 2u);  // big.pak.dif was not run again
  auto applied = [&](const std::string& name) {
    std::vector<bool> flags;
    const std::string text = read_text(seen / name);
    // Steps past the 11 characters of "\"isApply\": " and reads each entry's flag in record order.
    for (std::size_t at = 0; (at = text.find("\"isApply\": ", at)) != std::string::npos; at += 11) {
      flags.push_back(text.compare(at + 11, 4, "true") == 0);
    }
    return flags;
  };
  // When entry 2 ran, only entries 0 and 1 were recorded as done; when entry 3 ran, entry 2 was
  // recorded too, so the record is updated after each entry.
  EXPECT_EQ(applied("second.dif"), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(applied("third.dif"), (std::vector<bool>{true, true, true, false}));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(PatchJob, AStoppedJobKeepsItsRecordAndTheNextJobFinishes) {
  // The first "dif" waits until the test has asked the job to stop.
  write_text(package / "diff/app.patch", kList);
  auto first = job(environment(waiting_tool().string()));
  auto finished = host->finished.get_future();
  // Stop is requested while the tool is held before its work, and only then is "go" written, so
  // the job sees the stop with its first difference under way.
  first->Start();
  ASSERT_GT(wait_started(), 0);
  first->Stop();
  write_text(go, "");
  ASSERT_EQ(finished.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(finished.get(), "userQuitInstallTask");
  // The entry under way was staged; the game itself is untouched.
  EXPECT_EQ(read_text(library / ".Star Game.patching/0"), big_b);
  EXPECT_EQ(read_text(game / "bin/big.pak"), big_a);
  EXPECT_TRUE(fs::exists(game / "old.cfg"));
  ASSERT_TRUE(fs::exists(record));

  host = std::make_shared<recording_host>();
  auto second = job(environment());
  // The second job reads the kept record and starts with entry 0 already applied.
  EXPECT_TRUE(second->items()[0].isApply);
  EXPECT_EQ(run(second), "allSucceed");
  EXPECT_EQ(tree(game), (std::map<std::string, std::string>{
                            {"bin/big.pak", big_b}, {"new/extra.dat", "brand new"}, {"readme.txt", "same"}}));
  EXPECT_FALSE(fs::exists(record));
  // After a finished job neither the record nor the staging folder is left behind.
  EXPECT_FALSE(fs::exists(library / ".Star Game.patching"));
}

// A killed process leaves either a record without the commit mark (the game
// untouched, the staged results dropped) or one with it, some renames done
// (the rest finished): never a mix of versions.
TEST_F(PatchJob, AnInterruptedJobIsFinishedOrDropped) {
  const std::map<std::string, std::string> version_a = tree(game);
  const std::map<std::string, std::string> version_b = {
      {"bin/big.pak", big_b}, {"new/extra.dat", "brand new"}, {"readme.txt", "same"}};
  // Staged up to the last entry, then stopped: the state a kill leaves. The
  // tool waits until the job has been asked to stop.
  const fs::path tool = waiting_tool();
  // Five entries with the difference at index 3, so the staged file of the entry under way is
  // named "3". The job is returned so it outlives the stop in each block below.
  auto stage = [&] {
    fs::remove(started);
    fs::remove(go);
    write_text(package / "diff/app.patch",
               "new,new/extra.dat,new/extra.dat\ndel,old.cfg,\nsam,readme.txt,readme.txt\n"
               "dif,bin/big.pak,big.pak.dif\nsam,readme.txt,readme.txt\n");
    host = std::make_shared<recording_host>();
    auto j = job(environment(tool.string()));
    auto finished = host->finished.get_future();
    j->Start();
    wait_started();
    j->Stop();
    write_text(go, "");
    EXPECT_EQ(finished.get(), "userQuitInstallTask");
    return j;
  };
  {
    SCOPED_TRACE("before the commit mark");
    auto j = stage();
    EXPECT_TRUE(tree(game) == version_a);
    // Without the commit mark, recovery reports the record, drops the staged results and the
    // record, and leaves the game at version A.
    const auto found = download::RecoverInterruptedPatch(record.string());
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->committed);
    EXPECT_EQ(found->appId, 77u);
    EXPECT_TRUE(tree(game) == version_a);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(library / ".Star Game.patching"));
  }
  {
    SCOPED_TRACE("after the mark, one rename done");
    auto j = stage();
    // The record is edited to the state of a kill just after committing: the commit mark set and
    // the last entry (found with rfind) marked done.
    std::string text = read_text(record);
    auto change = [&](std::size_t at, const std::string& from, const std::string& to) {
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
    change(text.find("\"commit\": false"), "\"commit\": false", "\"commit\": true");
    change(text.rfind("\"resultCode\": -1"), "\"resultCode\": -1", "\"resultCode\": 0");
    change(text.rfind("\"isApply\": false"), "\"isApply\": false", "\"isApply\": true");
    write_text(record, text);
    // Simulates the one rename done before the kill: the staged big.pak is moved into the game.
    fs::rename(library / ".Star Game.patching/3", game / "bin/big.pak");
    const auto found = download::RecoverInterruptedPatch(record.string());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->committed);
    EXPECT_EQ(found->note, "note");
    EXPECT_TRUE(tree(game) == version_b);
    EXPECT_TRUE(fs::exists(record)) << "kept until the caller has recorded the version";
    EXPECT_FALSE(fs::exists(library / ".Star Game.patching"));
    // Recovery can run twice over the kept record: it still reports committed and the game stays
    // at version B.
    EXPECT_TRUE(download::RecoverInterruptedPatch(record.string())->committed) << "a second run changes nothing";
    EXPECT_TRUE(tree(game) == version_b);
  }
}

// At the quit the owner abandons a job whose tool runs: the call returns
// once the job's worker has ended, the tool ended with it; no result is
// posted, the game is untouched, the entry under way is not recorded, and
// the next job over the record finishes.
TEST_F(PatchJob, AnAbandonedJobHasEndedWhenItsOwnerGoesOnAndTheNextJobFinishes) {
  struct row {
    const char* name;
    std::function<void(std::shared_ptr<InstallPatchTaskInfo>&)> end;
  };
  // Abandon and dropping the last reference must end the same way, so both run through identical
  // checks.
  const row rows[] = {
      {"Abandon", [](std::shared_ptr<InstallPatchTaskInfo>& j) { j->Abandon(); }},
      {"the owner drops the job", [](std::shared_ptr<InstallPatchTaskInfo>& j) { j.reset(); }},
  };
  write_text(package / "diff/app.patch", kList);
  const fs::path tool = waiting_tool();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Removing the earlier pid file makes wait_started wait for this row's tool. "go" is never
    // written here, so the tool is still waiting when the job is ended.
    fs::remove(started);
    host = std::make_shared<recording_host>();
    auto finished = host->finished.get_future();
    auto j = job(environment(tool.string()));
    j->Start();
    const int pid = wait_started();
    ASSERT_GT(pid, 0);
    r.end(j);
    // errno is cleared so only this kill call can give ESRCH, meaning no process with that id
    // remains.
    errno = 0;
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the tool outlived the job";
    // A zero wait only polls: a ready future means the abandoned job still posted a result.
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a result was posted";
    if (j) EXPECT_FALSE(j->running());
    j.reset();
    EXPECT_EQ(host->released, 4);
    EXPECT_EQ(tree(game).at("bin/big.pak"), big_a);
    ASSERT_TRUE(fs::exists(record));
    // The record survives but holds no applied entry, so the next job redoes the difference.
    EXPECT_EQ(read_text(record).find("\"isApply\": true"), std::string::npos) << "the entry under way was recorded";
  }
  host = std::make_shared<recording_host>();
  EXPECT_EQ(run(job(environment())), "allSucceed");
  EXPECT_EQ(tree(game), (std::map<std::string, std::string>{
                            {"bin/big.pak", big_b}, {"new/extra.dat", "brand new"}, {"readme.txt", "same"}}));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(library / ".Star Game.patching"));
}

TEST_F(PatchJob, AToolThatCannotStartOrHangs) {
  write_text(package / "diff/app.patch", "dif,bin/big.pak,big.pak.dif\n");
  // A tool path that does not exist fails the entry with kPunPatchExeFailed, and the job reports a
  // failed file.
  auto missing = job(environment((home.root() / "no_such_tvr").string()));
  EXPECT_EQ(run(missing), "hasFileFailed");
  EXPECT_EQ(missing->items()[0].resultCode, download::kPunPatchExeFailed);

  const fs::path tool = home.root() / "hanging_tvr";
  write_text(tool, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(tool, fs::perms::owner_all);
  auto e = environment(tool.string());
  // A 300 ms limit ends the sleeping tool well before its 600 s; the entry's code 128 + 9 is the
  // SIGKILL convention.
  e.tool_limit = std::chrono::milliseconds(300);
  host = std::make_shared<recording_host>();
  auto hung = job(e);
  EXPECT_EQ(run(hung), "hasFileFailed");
  EXPECT_EQ(hung->items()[0].resultCode, 128 + 9);
  EXPECT_EQ(read_text(game / "bin/big.pak"), big_a);
}

TEST_F(PatchJob, AnUnusableGameFolderNameFailsTheJob) {
  write_text(package / "diff/app.patch", kList);
  // An empty name, a parent reference, a climbing path and an absolute path are all refused before
  // any entry runs.
  for (const char* project : {"", "..", "../Star Game", "/etc"}) {
    SCOPED_TRACE(project);
    host = std::make_shared<recording_host>();
    auto j = std::make_shared<InstallPatchTaskInfo>(package.string() + "/",
                                                    download::patch_task{77, 2, library.string(), project, ""}, host,
                                                    environment());
    EXPECT_EQ(run(j), "processFileNotFound");
  }
  EXPECT_EQ(read_text(game / "bin/big.pak"), big_a);
}

TEST(PatchList, FieldsActionsAndToolOptions) {
  test_support::temp_home home;
  const fs::path list = home.root() / "app.patch";
  // Five lines: an unknown action, a blank line, and slashes and backslashes at the start or
  // inside paths.
  write_text(list, "dif,/a/b.pak,\\p\\b.dif\nxyz,c.txt,c.txt\n\nnew,d\\e.dat,e.dat\ndel,f.txt,\n");
  const auto read = download::read_patch_list(list.string());
  ASSERT_EQ(read.result, download::kPatchResultRunning);
  // The blank line is skipped and takes no index, so the "new" line, fourth in the file, gets
  // index 2.
  ASSERT_EQ(read.items.size(), 4u);
  EXPECT_EQ(read.items[0].action, download::kPatchDiff);
  EXPECT_EQ(read.items[0].applyToRelativePath, "a/b.pak");
  EXPECT_EQ(read.items[0].patchRelativePath, "p/b.dif");
  // The unknown action "xyz" is read as kPatchSame.
  EXPECT_EQ(read.items[1].action, download::kPatchSame);
  EXPECT_EQ(read.items[2].applyToRelativePath, "d/e.dat");
  EXPECT_EQ(read.items[2].index, 2);
  EXPECT_EQ(read.items[3].action, download::kPatchDelete);
  // Entries start as not done, with resultCode -1.
  EXPECT_EQ(read.items[3].resultCode, -1);

  // Bands by installed megabytes: up to 4000 gives 512, 4001 to 7999 gives 1024, 8000 and above
  // gives 4096.
  for (const auto& [memory, cache] : std::vector<std::pair<std::uint64_t, int>>{
           {0, 512}, {4000, 512}, {4001, 1024}, {6144, 1024}, {7999, 1024}, {8000, 4096}, {8192, 4096}}) {
    EXPECT_EQ(download::patch_cache_megabytes(memory), cache) << memory;
  }
  download::patch_environment e;
  e.tool = "/opt/ravo/tvr";
  e.memory_mb = 6144;
  // A null host is accepted for building a job whose arguments are only inspected.
  InstallPatchTaskInfo j(home.root().string() + "/", {1, 2, home.root().string(), "g", ""}, nullptr, e);
  // 6144 MB gives the "-s-1024m" cache option; a path with a space stays one argument because no
  // shell is involved.
  EXPECT_EQ(j.tool_arguments("/g/a b.pak", "/p/a.dif", "/s/0"),
            (std::vector<std::string>{"/opt/ravo/tvr", "-s-1024m", "-f", "-C-no", "/g/a b.pak", "/p/a.dif", "/s/0"}));
  EXPECT_EQ(download::AppInstallResultName(4), "punPatchExeFailed");
  EXPECT_EQ(download::AppInstallResultName(7), "processReadFaild");
  EXPECT_EQ(download::AppInstallResultName(11), "");
  EXPECT_EQ(download::AppInstallResultName(-1), "");
}

}  // namespace

// ------------------------------------------------------------ killed patches
//
// The patch job runs in a child process (this test program, filtered to
// PatchKill.Child) that is killed with SIGKILL, together with the tool it
// runs, at fixed points; the start-up recovery then leaves every file of the
// game at version A or every file at version B. RAVO_PATCH_KILL_POINTS=N
// adds N random points (a soak run outside CI).

namespace {
// Carries the temporary home to the child run; its presence is what marks the test as the child.
const char* const kKillChildVariable = "RAVO_PATCH_KILL_CHILD";
constexpr int kKillFiles = 4;

fs::path kill_game(const fs::path& home) { return home / "games/Kill Game"; }

std::map<std::string, std::string> kill_version(int version) {
  std::map<std::string, std::string> files = {{"keep.txt", "kept"}};
  for (int i = 0; i < kKillFiles; ++i) {
    std::string data = noise(1'500'000, 10 + i);
    if (version == 2) data.replace(100'000 * (i + 1), 5000, noise(5000, 50 + i));
    files["data/f" + std::to_string(i) + ".pak"] = data;
  }
  if (version == 1) files["old.cfg"] = "only in A";
  if (version == 2) files["new/extra.dat"] = "only in B";
  return files;
}

void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
  // Removing the root first means a rerun starts from exactly these files, with nothing left from
  // an earlier point.
  fs::remove_all(root);
  for (const auto& [path, data] : files) write_text(root / path, data);
}
}  // namespace

TEST(PatchKill, Child) {
  const char* home = std::getenv(kKillChildVariable);
  // Run directly, this test does nothing; only the parent's child process sets the variable.
  if (home == nullptr) GTEST_SKIP() << "started by PatchKill.EveryPointLeavesOneVersion";
  ::setpgid(0, 0);  // the parent's SIGKILL reaches the tool too
  auto host = std::make_shared<recording_host>();
  download::patch_environment e;
  e.tool = std::string(std::getenv("RAVO_TEST_BINARY_DIR")) + "/bin/tvr";
  e.progress_file = (fs::path(home) / "updatetask.json").string();
  // 4096 MB falls in the 512 MB cache band.
  e.memory_mb = 4096;
  auto job = std::make_shared<InstallPatchTaskInfo>((fs::path(home) / "package").string() + "/",
                                                    download::patch_task{77, 2, (fs::path(home) / "games").string(),
                                                                         "Kill Game", "note"},
                                                    host, e);
  auto finished = host->finished.get_future();
  job->Start();
  // Blocks until the job reports; usually the parent kills the process first.
  EXPECT_EQ(finished.get(), "allSucceed");
}

TEST(PatchKill, EveryPointLeavesOneVersion) {
  test_support::temp_home home;
  const fs::path root = home.root();
  const std::string tvr = std::string(std::getenv("RAVO_TEST_BINARY_DIR")) + "/bin/tvr";
  const auto a = kill_version(1), b = kill_version(2);
  // The package: one difference per data file, the new file, the deletion.
  write_tree(root / "B", b);
  write_tree(kill_game(root), a);
  std::string list = "sam,keep.txt,keep.txt\n";
  fs::create_directories(root / "package/diff");
  for (int i = 0; i < kKillFiles; ++i) {
    const std::string name = "data/f" + std::to_string(i) + ".pak";
    ASSERT_EQ(platform::start_and_wait({tvr, "--make", "--segment-size=256k", (kill_game(root) / name).string(),
                                        (root / "B" / name).string(),
                                        (root / "package/diff" / (std::to_string(i) + ".dif")).string()},
                                       {}, std::chrono::seconds(60)),
              0);
    list += "dif," + name + "," + std::to_string(i) + ".dif\n";
  }
  write_text(root / "package/diff/new/extra.dat", "only in B");
  list += "new,new/extra.dat,new/extra.dat\ndel,old.cfg,\n";
  write_text(root / "package/diff/app.patch", list);

  // Kill points in milliseconds: 0 kills at once and 100000 lets the child finish, because the
  // wait loop stops as soon as the child exits.
  std::vector<int> points = {0, 2, 10, 25, 50, 100, 200, 400, 100000};
  if (const char* extra = std::getenv("RAVO_PATCH_KILL_POINTS")) {
    std::mt19937 g(std::random_device{}());
    // Extra random points fall between 0 and 799 ms.
    for (int n = std::atoi(extra); n > 0; --n) points.push_back(static_cast<int>(g() % 800));
  }
  std::map<std::string, int> outcomes;
  ::setenv(kKillChildVariable, root.c_str(), 1);
  for (int point : points) {
    SCOPED_TRACE("killed after " + std::to_string(point) + " ms");
    write_tree(kill_game(root), a);
    fs::remove(root / "updatetask.json");
    // Reruns this same test program, filtered to the child test.
    const auto child = platform::spawn({"/proc/self/exe", "--gtest_filter=PatchKill.Child"});
    ASSERT_GT(child.pid, 0);
    int status = 0;
    // Each step sleeps 1 ms, so point counts roughly milliseconds; a nonzero waitpid means the
    // child already ended.
    for (int waited = 0; waited < point && ::waitpid(child.pid, &status, WNOHANG) == 0; waited += 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The negative pid signals the child's process group, the tool included; if that fails the
    // child alone is killed.
    if (::kill(-child.pid, SIGKILL) != 0) ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);

    const auto found = download::RecoverInterruptedPatch((root / "updatetask.json").string());
    const auto now = tree(kill_game(root));
    const bool isA = now == a, isB = now == b;
    EXPECT_TRUE(isA || isB) << "a mix of versions: " << now.size() << " files";
    // A committed record must end at version B; an uncommitted or absent one may leave either
    // version, never a mix.
    if (found && found->committed) {
      EXPECT_TRUE(isB) << "a committed patch is finished";
    }
    fs::remove(root / "updatetask.json");
    EXPECT_FALSE(fs::exists(root / "games/.Kill Game.patching"));
    ++outcomes[isB ? "B" : "A"];
  }
  ::unsetenv(kKillChildVariable);
  // The tally shows how the points split between the versions; the test does not check it.
  std::cout << "outcomes: A " << outcomes["A"] << ", B " << outcomes["B"] << "\n";
}
