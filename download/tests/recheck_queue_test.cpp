// The re-check on its own, with a stand-in for the task lists' owner: the
// codes of a request, the pieces an intact or damaged game reports, a
// second request while one runs, and a stop that leaves no result behind.

#include "download/recheck_queue.h"
#include "download/task_codes.h"
#include "download/tests/peers.h"
#include "download/tests/temp_folder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one app id that every task and every request in these tests uses.
constexpr std::uint64_t kApp = 71;
constexpr int kPiece = 16 * 1024;

// Answers each lookup from a public field, so a test case breaks one check by changing one field.
// It records dropped ids and reported tasks, each list under its own mutex.
class FakeHost : public download::RecheckHost {
 public:
  bool GameKnown(std::uint64_t) const override { return known; }
  std::string LibraryRoot(std::uint64_t) const override { return root; }
  std::shared_ptr<PackageRecord> LatestPackage(std::uint64_t) override { return package; }
  std::string FreshTorrent(std::uint64_t, const std::string&) override { return torrent; }
  void DropTask(std::uint64_t appId) override {
    std::lock_guard lock(listMutex);
    dropped.push_back(appId);
    std::erase_if(downloads, [&](const DownloadTaskPtr& t) { return t->appId == appId; });
  }
  // When locked is true, the caller already holds listMutex, so it is not taken again. The tests
  // expect tasks listed through these lists to appear in updates.
  void WithLists(bool locked, const std::function<void(Lists&)>& use) override {
    std::unique_lock lock(listMutex, std::defer_lock);
    if (!locked) lock.lock();
    Lists lists{downloads, updates, nodes};
    use(lists);
  }
  // Appends the result under reportMutex and wakes any AwaitReport waiting for that count.
  void Report(const DownloadTaskPtr& task) override {
    std::lock_guard lock(reportMutex);
    reports.push_back(task);
    reported.notify_all();
  }

  // Waits up to 30 s for at least n reports and returns the nth one (counting from 1), or null if
  // the time runs out. n must be at least 1.
  DownloadTaskPtr AwaitReport(std::size_t n) {
    std::unique_lock lock(reportMutex);
    if (!reported.wait_for(lock, 30s, [&] { return reports.size() >= n; })) return nullptr;
    return reports[n - 1];
  }
  std::size_t Reports() {
    std::lock_guard lock(reportMutex);
    return reports.size();
  }
  DownloadTaskPtr Listed() {
    std::lock_guard lock(listMutex);
    return updates.empty() ? nullptr : updates.front();
  }

  bool known = true;
  std::string root;
  std::shared_ptr<PackageRecord> package;
  std::string torrent;
  std::mutex listMutex;
  std::vector<DownloadTaskPtr> downloads, updates;
  DownloadNodes nodes;
  std::vector<std::uint64_t> dropped;
  std::mutex reportMutex;
  std::condition_variable reported;
  std::vector<DownloadTaskPtr> reports;
};

// A task for kApp with the given type and status, used to put a running or finished download or
// update in the lists.
DownloadTaskPtr TaskOf(std::int32_t type, int status) {
  auto task = std::make_shared<DownloadTaskInfo>();
  task->appId = kApp;
  task->type = type;
  task->status = status;
  return task;
}

class RecheckQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    folder = tasktest::MakeTempFolder();
    game = folder / "apps" / "Game";
    // Two files of two pieces each: pieces 0-1 and 2-3.
    dltest::WriteRandomFile(game / "a.bin", 2 * kPiece, 1);
    dltest::WriteRandomFile(game / "b.bin", 2 * kPiece, 2);
    dltest::MakeTorrent(game, folder / "game.torrent", kPiece);
    // The trailing slash matters: the result's install folder is expected to be this root followed
    // by "apps/".
    host.root = folder.string() + "/";
    host.package = std::make_shared<PackageRecord>();
    host.package->projectName = "Game";
    host.torrent = (folder / "game.torrent").string();
  }
  void TearDown() override {
    // The queue stops before the home sequence it posts results to, and the files are removed only
    // after both have stopped.
    queue.Stop();
    home.stop();
    fs::remove_all(folder);
  }
  // Holds the home sequence until the returned promise is kept: no result
  // is recorded meanwhile.
  std::shared_ptr<std::promise<void>> HoldHome() {
    auto release = std::make_shared<std::promise<void>>();
    std::promise<void> holding;
    home.post([future = release->get_future().share(), &holding]() mutable {
      holding.set_value();
      future.wait();
    });
    holding.get_future().wait();
    return release;
  }

  fs::path folder, game;
  FakeHost host;
  Trel::sequence home{"recheck test"};
  download::RecheckQueue queue{host, home};
};

TEST_F(RecheckQueueTest, RequestsThatStartNothing) {
  using namespace task_code;
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> setup;
    int code;
  };
  // Three different missing inputs all give kUnknown. Only a missing torrent gives kNoTorrent, and
  // an active download or update gives kRunning.
  const Case cases[] = {
      {"a game the library does not know", [](FakeHost& h) { h.known = false; }, kUnknown},
      {"a game that is not installed", [](FakeHost& h) { h.root.clear(); }, kUnknown},
      {"no package from the platform", [](FakeHost& h) { h.package = nullptr; }, kUnknown},
      {"no torrent", [](FakeHost& h) { h.torrent.clear(); }, kNoTorrent},
      {"the game downloads", [](FakeHost& h) { h.downloads.push_back(TaskOf(kTask7z, taskDownloading)); }, kRunning},
      {"the game updates", [](FakeHost& h) { h.updates.push_back(TaskOf(kTaskPatch, taskDownloading)); }, kRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own host and queue, so one case's setup cannot leak into the next or into
    // the fixture's host.
    FakeHost fresh;
    fresh.root = host.root;
    fresh.package = host.package;
    fresh.torrent = host.torrent;
    c.setup(fresh);
    const std::size_t listed = fresh.updates.size();
    download::RecheckQueue other(fresh, home);
    EXPECT_EQ(other.Recheck(kApp), c.code);
    // A refused request must neither list a task nor drop one.
    EXPECT_EQ(fresh.updates.size(), listed) << "nothing is listed";
    EXPECT_TRUE(fresh.dropped.empty());
  }
}

TEST_F(RecheckQueueTest, TheCheckedPiecesMakeTheResult) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    int status;
    std::vector<std::int32_t> missing;
  };
  const Case cases[] = {
      {"an intact game", [](const fs::path&) {}, taskAppCheckingFilesFinish, {}},
      {"a changed byte and a missing file",
       [](const fs::path& g) {
         std::string bytes = dltest::ReadText(g / "a.bin");
         // Byte kPiece + 3 lies in piece 1, and XOR with 0x21 always changes it. Removing b.bin
         // fails pieces 2 and 3, which gives missing pieces {1, 2, 3}.
         bytes[kPiece + 3] = static_cast<char>(bytes[kPiece + 3] ^ 0x21);
         dltest::WriteText(g / "a.bin", bytes);
         fs::remove(g / "b.bin");
       },
       taskAppCheckingFilesFinishHasLostFiles,
       {1, 2, 3}},
  };
  // Both cases run on the same host and game in order, so the nth request's result is report n.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(game);
    EXPECT_EQ(queue.Recheck(kApp), task_code::kDone);
    auto result = host.AwaitReport(++n);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.load(), c.status);
    EXPECT_EQ(result->missingPieces, c.missing);
    EXPECT_EQ(result->pieceMap.size(), 4u);
    EXPECT_EQ(result->type, kTaskRecheck);
    EXPECT_EQ(result->installToFolder, host.root + "apps/");
    EXPECT_EQ(host.Listed(), result) << "the result stays listed for the repair";
  }
}

TEST_F(RecheckQueueTest, ASecondRequestWhileOneRunsIsRefusedAndAFinishedOneGivesWay) {
  // While the home sequence is held, the result cannot be recorded, so the first re-check stays
  // listed with its checking-files status.
  auto release = HoldHome();
  EXPECT_EQ(queue.Recheck(kApp), task_code::kDone);
  auto first = host.Listed();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status.load(), taskAppUpdateCheckingFiles);
  EXPECT_EQ(queue.Recheck(kApp), task_code::kRunning);
  release->set_value();
  ASSERT_EQ(host.AwaitReport(1), first);

  // Once the first re-check has finished, a new request is accepted and replaces it, and updates
  // still holds a single task.
  EXPECT_EQ(queue.Recheck(kApp), task_code::kDone);
  ASSERT_TRUE(host.AwaitReport(2));
  EXPECT_NE(host.Listed(), first) << "the new re-check replaced the finished one";
  EXPECT_EQ(host.updates.size(), 1u);
}

TEST_F(RecheckQueueTest, AFinishedDownloadOfTheGameGoesFirst) {
  // A completed download of the same game is dropped through DropTask before the re-check is
  // listed.
  host.downloads.push_back(TaskOf(kTask7z, taskCompleted));
  EXPECT_EQ(queue.Recheck(kApp), task_code::kDone);
  EXPECT_EQ(host.dropped, std::vector<std::uint64_t>{kApp});
  EXPECT_TRUE(host.AwaitReport(1));
}

// The manager's sequence stops before the re-check does: a result that comes
// after is dropped, and nothing runs once both have stopped.
TEST_F(RecheckQueueTest, AResultAfterTheStopIsDropped) {
  // Requesting the stop while the sequence is held means the result reaches it only after the
  // stop. The request is still accepted and listed, but no report follows, and the task keeps its
  // checking status with no missing pieces.
  auto release = HoldHome();
  home.request_stop();
  EXPECT_EQ(queue.Recheck(kApp), task_code::kDone);
  queue.Stop();
  release->set_value();
  home.stop();
  EXPECT_EQ(host.Reports(), 0u);
  auto task = host.Listed();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status.load(), taskAppUpdateCheckingFiles);
  EXPECT_TRUE(task->missingPieces.empty());
}

}  // namespace
