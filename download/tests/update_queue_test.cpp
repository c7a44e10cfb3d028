// The update queue on its own, with a host that answers from tables: the
// update check and the update's codes, one update at a time, a push when
// there is no room, the repair of a running game, what the step does with a
// patch job's end, and a quit while a job runs. The kit is the fake one; the
// unpacker is the real 7-Zip.

#include "download/update_queue.h"

#include "download/fake_kit.h"
#include "download/patch_job.h"
#include "download/task_codes.h"
#include "download/tests/peers.h"
#include "download/tests/temp_folder.h"
#include "foundation/ravo_message.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace bus = Trel::bus;
using namespace std::chrono_literals;

// The installed package, and the offered one; Offer's patch starts from kInstalledPackage unless
// it is given another id.
constexpr std::int64_t kInstalledPackage = 4100;
constexpr std::int64_t kOfferedPackage = 4200;

// An UpdateHost whose answers come from the public fields below, which tests change between steps;
// its methods lock mutex when they read offered, recorded, installs or posted.
class TableHost final : public download::UpdateHost {
 public:
  explicit TableHost(std::string root) : root_(std::move(root)) {}

  bool AppKnown(std::uint64_t appId) const override {
    std::lock_guard lock(mutex);
    return offered.count(appId) > 0;
  }
  std::string AppProjectName(std::uint64_t appId) const override {
    std::lock_guard lock(mutex);
    auto it = offered.find(appId);
    return it == offered.end() ? std::string() : it->second.projectName;
  }
  std::string AppJson(std::uint64_t appId) const override { return "{\"id\":" + std::to_string(appId) + "}"; }
  // No library root when nothing is installed, so the queue sees the game as absent.
  std::string AppLibraryRoot(std::uint64_t) const override { return installedVersion.empty() ? "" : root_; }
  // Every app reports the same installed version, with package id kInstalledPackage; an empty
  // version gives no package.
  std::shared_ptr<PackageRecord> InstalledPackage(std::uint64_t) const override {
    if (installedVersion.empty()) return nullptr;
    auto p = std::make_shared<PackageRecord>();
    p->version = installedVersion;
    p->packageId = kInstalledPackage;
    return p;
  }
  bool GameRunning(std::uint64_t) const override { return running.load(); }
  bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool, std::string&) override {
    std::lock_guard lock(mutex);
    recorded.emplace_back(task.appId, folder);
    return true;
  }
  // No package when the app is unknown or its offered version is empty, as in the "nothing
  // offered" case.
  std::shared_ptr<PackageRecord> RequestPackage(std::uint64_t appId, const std::string&) override {
    std::lock_guard lock(mutex);
    auto it = offered.find(appId);
    if (it == offered.end() || it->second.version.empty()) return nullptr;
    return std::make_shared<PackageRecord>(it->second);
  }
  // The offered package is the one published since the installed one.
  download::PublishRecords RequestPublishRecords(std::uint64_t appId, const std::string&) override {
    auto p = RequestPackage(appId, "");
    return p ? download::PublishRecords{p} : download::PublishRecords{};
  }
  void RefreshDownloadServers(std::uint64_t) override {}
  // A folder containing "/update/" is where updates download; any other folder counts as the
  // install side, so the two limits can be set apart.
  std::uint64_t FreeMB(const std::string& folder) const override {
    return folder.find("/update/") != std::string::npos ? downloadFreeMB.load() : installFreeMB.load();
  }
  std::string DataFolder() const override { return dataFolder; }
  std::string PatchTool() const override { return patchTool; }
  Trel::bus::ravo_bus& Bus() override { return bus; }
  std::set<std::string> UpdateServersLocked() const override { return {"http://127.0.0.1:9/update-seed/"}; }
  std::set<std::string> PackageServersLocked() const override { return {"http://127.0.0.1:9/seed/"}; }
  void AddSourcesLocked(DownloadTaskInfo&) override {}
  void DropFinishedDownloadLocked(std::uint64_t) override {}
  std::int32_t TickLocked() const override { return 1; }
  // A re-check reports done at once without doing any work.
  int StartRecheck(const DownloadTaskPtr&) override { return task_code::kDone; }
  // Installs are only collected, so a test can take the handed-over task from installs.
  void StartInstall(const DownloadTaskPtr& task) override {
    std::lock_guard lock(mutex);
    installs.push_back(task);
  }
  // Posted work is queued rather than run, so the test decides when the owner's sequence acts.
  void Post(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(work));
  }
  // Runs what was posted, as the owner's sequence would; how many ran.
  std::size_t RunPosted() {
    // The list is swapped out under the lock and run after it is released, so posted work can post
    // again without deadlock; such posts wait for the next call.
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex);
      work.swap(posted);
    }
    for (auto& w : work) w();
    return work.size();
  }
  std::size_t PostedCount() {
    std::lock_guard lock(mutex);
    return posted.size();
  }

  mutable std::mutex mutex;
  std::map<std::uint64_t, PackageRecord> offered;  // the games the library and the platform know
  std::string installedVersion = "1.0.0.1";        // of every game; "": none installed
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> downloadFreeMB{1000}, installFreeMB{1000};
  std::string dataFolder, patchTool;
  std::vector<std::pair<std::uint64_t, std::string>> recorded;
  std::vector<DownloadTaskPtr> installs;
  std::vector<std::function<void()>> posted;  // guarded by mutex
  Trel::bus::ravo_bus bus{2};

 private:
  const std::string root_;
};

// One kAppUpdateFinish message as the test's listener saw it.
struct Finish {
  std::uint64_t appId;
  std::string result;
};

class UpdateQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    home = tasktest::MakeTempFolder();
    // root ends with a slash; every path below is built by appending to it.
    root = home.string() + "/lib/";
    host = std::make_unique<TableHost>(root);
    host->dataFolder = (home / "data").string();
    fs::create_directories(host->dataFolder);
    kit = std::make_shared<bt::FakeKit>();
    previous = bt::install_kit(kit);
    // The task cache lives under root, so the torrents Offer registers in root +
    // "download/ceche/<id>/" are where tasks look for them.
    SetTaskCacheRoot(root);
    // The queue shares listMutex with the tests, which hold it around ListLocked and
    // CheckedTodayLocked.
    queue = std::make_unique<download::UpdateQueue>(*host, listMutex);
    // The owner's listener: the update-finished message goes to the queue.
    bus::subscribe<kAppUpdateFinish>(
        host->bus,
        [this](unsigned long long appId, std::string result, std::string, std::shared_ptr<DownloadTaskInfo> task) {
          {
            // The finish is recorded before the queue sees it, so FinishOf finds the result
            // whatever the queue does next.
            std::lock_guard lock(finishMutex);
            finishes.push_back({appId, result});
          }
          finishSignal.notify_all();
          queue->PatchFinished(appId, result, task);
        },
        "queue-test");
    bus::subscribe<kCreateUpdateTask>(
        host->bus,
        [this](unsigned long long, int code, std::string megabytes) {
          {
            std::lock_guard lock(finishMutex);
            // A no-room notice carries the code and a megabyte text, both checked by the no-room
            // test.
            noRoom.emplace_back(code, megabytes);
          }
          finishSignal.notify_all();
        },
        "queue-test");
  }
  void TearDown() override {
    // The patch job and the bus are stopped before the queue is destroyed, since the finish
    // listener calls into queue.
    queue->StopPatchJob();
    host->bus.stop();
    queue.reset();
    // The kit that was in place before this fixture comes back.
    bt::install_kit(previous);
    SetTaskCacheRoot("");
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // A game the platform offers at 1.0.0.2, as a patch from the installed
  // package; its patch torrent and its package torrent are known to the kit.
  void Offer(std::uint64_t appId, const std::string& project, std::int64_t patchFrom = kInstalledPackage) {
    PackageRecord p;
    p.projectName = project;
    p.name = project;
    p.version = "1.0.0.2";
    p.packageId = kOfferedPackage;
    p.fromPackageId = patchFrom;
    p.packageSizeMB = 10;
    // The patch torrent and its single archive are named after patchFrom, the same path
    // DownloadedPatch builds for the archive.
    p.patchTorrentUrl = "http://127.0.0.1:9/patch/from_" + std::to_string(patchFrom) + ".torrent";
    p.torrentUrl = p.downloadTorrentURL = "http://127.0.0.1:9/apps/" + project + ".torrent";
    p.password = "pw";
    {
      std::lock_guard lock(host->mutex);
      host->offered[appId] = p;
    }
    const std::string cache = root + "download/ceche/" + std::to_string(appId) + "/";
    const std::string patchRoot = "from_" + std::to_string(patchFrom);
    // Both torrents are registered at the cache paths, so starting a task fetches none: a 1 MiB
    // patch of four pieces holding one archive, and a 10 MiB package of ten pieces.
    kit->AddTorrent(cache + patchRoot + ".torrent",
                    {.infoHash = "", .name = patchRoot, .totalSize = 1 << 20, .pieceCount = 4,
                     .files = {{patchRoot + "/" + std::to_string(kOfferedPackage) + ".7z", 1 << 20}}});
    kit->AddTorrent(cache + project + ".torrent", {.infoHash = "", .name = project, .totalSize = 10 << 20, .pieceCount = 10,
                                                   .files = {{project + "/game.bin", 10 << 20}}});
  }
  // Requires the app's task to be listed; returns the fake downloader behind its handle, for a
  // test to drive.
  bt::FakeKit::Downloader& KitOf(std::uint64_t appId) { return kit->At(queue->Find(appId)->GetHandle()); }
  template <class F>
  bool Await(F&& done) {
    std::unique_lock lock(finishMutex);
    return finishSignal.wait_for(lock, 30s, done);
  }
  // The last result recorded for the app, or an empty string if none arrived within the wait.
  std::string FinishOf(std::uint64_t appId) {
    std::string result;
    Await([&] {
      for (const auto& f : finishes)
        if (f.appId == appId) result = f.result;
      return !result.empty();
    });
    return result;
  }

  fs::path home;
  std::string root;
  std::unique_ptr<TableHost> host;
  std::shared_ptr<bt::FakeKit> kit;
  std::shared_ptr<bt::Kit> previous;
  std::mutex listMutex;
  std::unique_ptr<download::UpdateQueue> queue;
  std::mutex finishMutex;
  std::condition_variable finishSignal;
  std::vector<Finish> finishes;
  std::vector<std::pair<int, std::string>> noRoom;
};

TEST_F(UpdateQueueTest, TheCheckAndTheUpdateFollowWhatIsInstalledAndOffered) {
  struct Case {
    const char* name;
    bool known;
    const char* installed;  // "": not installed
    const char* offered;    // "": the platform gives no package
    std::int64_t patchFrom;
    const char* project;
    const char* check;
    int code;
    std::int32_t type;  // of the update task; -1: none listed
    std::int32_t status;
  };
  const Case cases[] = {
      {"unknown game", false, "1.0.0.1", "1.0.0.2", kInstalledPackage, "Game", "", task_code::kUnknown, -1, 0},
      {"not installed", true, "", "1.0.0.2", kInstalledPackage, "Game",
       R"({"hasUpdate":false,"updateCheckResult":0,"app":{"id":7}})", task_code::kDone, -1, 0},
      {"nothing offered", true, "1.0.0.1", "", kInstalledPackage, "Game",
       R"({"hasUpdate":false,"updateCheckResult":0,"app":{"id":7}})", task_code::kUnknown, -1, 0},
      {"up to date", true, "1.0.0.2", "1.0.0.2", kInstalledPackage, "Game",
       R"({"hasUpdate":false,"updateCheckResult":0,"app":{"id":7}})", task_code::kDone, -1, 0},
      {"a patch", true, "1.0.0.1", "1.0.0.2", kInstalledPackage, "Game",
       R"({"hasUpdate":true,"updateCheckResult":1,"app":{"id":7}})", task_code::kDone, kTaskPatch,
       taskDownloadDiffPack},
      {"no patch from the installed package", true, "1.0.0.1", "1.0.0.2", 999, "Game",
       R"({"hasUpdate":false,"updateCheckResult":2,"app":{"id":7}})", task_code::kDone, kTask7z, taskDownloading},
      {"a project name that is no folder name", true, "1.0.0.1", "1.0.0.2", kInstalledPackage, "../Game",
       R"({"hasUpdate":true,"updateCheckResult":1,"app":{"id":7}})", task_code::kUnknown, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's task is removed so each case starts with nothing listed.
    queue->Delete(7);
    host->offered.clear();
    if (c.known) Offer(7, c.project, c.patchFrom);
    if (c.known) host->offered[7].version = c.offered;
    host->installedVersion = c.installed;
    EXPECT_EQ(queue->CheckAppUpdate(7), c.check);
    EXPECT_EQ(queue->UpdateApp(7), c.code);
    const auto task = queue->Find(7);
    ASSERT_EQ(task != nullptr, c.type != -1);
    if (!task) continue;
    EXPECT_EQ(task->type, c.type);
    EXPECT_EQ(task->status.load(), c.status);
    EXPECT_TRUE(task->IsStarted());
    // Every update downloads under root + "update/".
    EXPECT_EQ(task->downloadToFolder, root + "update/");
    EXPECT_EQ(queue->UpdateApp(7), task_code::kDone) << "a second request leaves the running update alone";
    EXPECT_EQ(queue->Find(7), task);
  }
}

TEST_F(UpdateQueueTest, OneUpdateRunsAtATimeAndAFinishedRecheckHoldsUpNobody) {
  for (std::uint64_t app : {1, 2, 3}) Offer(app, "Game" + std::to_string(app));
  auto recheck = std::make_shared<DownloadTaskInfo>();
  recheck->appId = 3;
  recheck->type = kTaskRecheck;
  // A re-check that found lost files, listed for app 3, is not a running update.
  recheck->status = taskAppCheckingFilesFinishHasLostFiles;
  {
    std::lock_guard lock(listMutex);
    queue->ListLocked().push_back(recheck);
  }
  ASSERT_EQ(queue->UpdateApp(1), task_code::kDone);
  ASSERT_EQ(queue->UpdateApp(2), task_code::kDone);
  EXPECT_EQ(queue->Find(1)->status.load(), taskDownloadDiffPack);
  const auto second = queue->Find(2);
  // The second update is listed but not started while the first one runs.
  EXPECT_EQ(second->status.load(), taskWaiting);
  EXPECT_FALSE(second->IsStarted());

  queue->Delete(1);
  EXPECT_FALSE(queue->Find(1));
  EXPECT_EQ(second->status.load(), taskDownloadDiffPack) << "the waiting update starts when the first one leaves";
  EXPECT_TRUE(second->IsStarted());
  EXPECT_EQ(queue->Find(3), recheck) << "the re-check's result waits for the user";
  std::lock_guard lock(listMutex);
  // Only app 1 is marked as checked today; the lookup needs listMutex held.
  EXPECT_TRUE(queue->CheckedTodayLocked(1));
  EXPECT_FALSE(queue->CheckedTodayLocked(2));
}

TEST_F(UpdateQueueTest, NoRoomIsPushedAndNothingIsListed) {
  struct Case {
    std::uint64_t downloadFree, installFree;
    int code;
  };
  // The package needs 10 MB where it downloads, the patch (1 MB) twice its
  // size where it is applied.
  const Case cases[] = {{9, 1000, task_code::kNoDownloadSpace}, {1000, 1, task_code::kNoInstallSpace}};
  Offer(7, "Game");
  for (const auto& c : cases) {
    host->downloadFreeMB = c.downloadFree;
    host->installFreeMB = c.installFree;
    EXPECT_EQ(queue->UpdateApp(7), c.code);
    // Nothing is listed when room is short.
    EXPECT_FALSE(queue->Find(7));
    // The notice arrives through the bus, so it is awaited rather than read at once.
    EXPECT_TRUE(Await([&] { return !noRoom.empty(); }));
    std::lock_guard lock(finishMutex);
    // Both notices carry "1" as their megabyte text.
    EXPECT_EQ(noRoom, (std::vector<std::pair<int, std::string>>{{c.code, "1"}}));
    noRoom.clear();
  }
}

TEST_F(UpdateQueueTest, ARepairWaitsWhileTheGameRunsThenWritesThePieces) {
  Offer(7, "Game");
  auto task = std::make_shared<DownloadTaskInfo>(host->offered[7]);
  task->appId = 7;
  task->type = kTaskRecheck;
  task->downloadToFolder = root + "update/";
  task->installToFolder = root + "apps/";
  task->torrentFilePath = root + "download/ceche/7/Game.torrent";
  // Pieces 1 and 9 are 0 in the map and listed as missing.
  task->pieceMap = {1, 0, 1, 1, 1, 1, 1, 1, 1, 0};
  task->missingPieces = {1, 9};
  task->status = taskAppCheckingFilesFinishHasLostFiles;
  {
    std::lock_guard lock(listMutex);
    queue->ListLocked().push_back(task);
  }
  // App 8 has no re-check listed, so there is nothing to repair.
  EXPECT_EQ(queue->RepairApp(8), task_code::kStartFailed) << "no re-check of that game";
  host->running = true;
  ASSERT_EQ(queue->RepairApp(7), task_code::kDone);
  // A second request for the same repair reports kRunning.
  EXPECT_EQ(queue->RepairApp(7), task_code::kRunning);
  EXPECT_EQ(task->status.load(), taskPiecesDownloading);
  auto& download = KitOf(7);
  // The download is limited to the re-check's piece map.
  EXPECT_EQ(download.params.pieceMask, task->pieceMap);

  download.state = bt::KitState::Finished;
  queue->RunStep();
  EXPECT_EQ(task->status.load(), taskDownloadWaitReplace) << "the game runs: the pieces wait";
  EXPECT_TRUE(queue->IsUpdateBusy()) << "pieces waiting to replace files are an install step";
  // More steps while the game runs leave its files alone.
  queue->RunStep();
  EXPECT_TRUE(download.replacedPieces.empty());
  host->running = false;
  // Once the game has stopped, the missing pieces 1 and 9 are written.
  queue->RunStep();
  EXPECT_EQ(task->status.load(), taskInReplacePiecesProcess);
  EXPECT_EQ(download.replacedPieces, (std::vector<int>{1, 9}));
  EXPECT_TRUE(queue->IsUpdateBusy());

  download.replaceResult = bt::ReplaceResult::Done;
  // A finished replacement ends the task: it leaves the list, the queue is no longer busy, the
  // result is allSucceed and the install is recorded at the game's folder under apps.
  queue->RunStep();
  EXPECT_FALSE(queue->Find(7));
  EXPECT_FALSE(queue->IsUpdateBusy());
  EXPECT_EQ(FinishOf(7), "allSucceed");
  std::lock_guard lock(host->mutex);
  EXPECT_EQ(host->recorded, (std::vector<std::pair<std::uint64_t, std::string>>{{7, root + "apps/Game/"}}));
}

// A patch downloaded and handed to the install: the package lies where the
// download put it.
class PatchJobEnds : public UpdateQueueTest {
 protected:
  void SetUp() override {
    // These tests need 7-Zip's 7zz binary and are skipped without it.
    if (::access("/usr/bin/7zz", X_OK) != 0) GTEST_SKIP() << "7zz is not installed (package 7zip)";
    UpdateQueueTest::SetUp();
    Offer(7, "Game");
    // The installed file holds "old", so a later test can see whether it was touched.
    dltest::WriteText(root + "apps/Game/big.pak", "old");
  }
  DownloadTaskPtr DownloadedPatch(const std::string& list) {
    const fs::path work = home / "package";
    // app.patch lists one action per line: a kind, the target path and the source inside the
    // archive.
    dltest::WriteText(work / "diff/app.patch", list);
    dltest::WriteText(work / "diff/new/extra.dat", "brand new");
    dltest::WriteText(work / "diff/big.pak.dif", "difference");
    const std::string archive = root + "update/from_" + std::to_string(kInstalledPackage) + "/" +
                                std::to_string(kOfferedPackage) + ".7z";
    fs::create_directories(fs::path(archive).parent_path());
    platform::spawn_options o;
    o.working_folder = work;
    // The archive is encrypted with "pw", the password Offer gives, and lies at the file path of
    // the patch torrent so the finished download points at it.
    EXPECT_EQ(platform::start_and_wait({"/usr/bin/7zz", "a", "-bso0", "-bsp0", "-ppw", archive, "diff"}, o, 60s), 0);
    {
      std::lock_guard lock(host->mutex);
      host->installs.clear();
    }
    EXPECT_EQ(queue->UpdateApp(7), task_code::kDone);
    // With the fake download finished, one step hands the patch to StartInstall, which the host
    // collects.
    KitOf(7).state = bt::KitState::Finished;
    queue->RunStep();
    std::lock_guard lock(host->mutex);
    EXPECT_EQ(host->installs.size(), 1u);
    return host->installs.empty() ? nullptr : host->installs.back();
  }
};

TEST_F(PatchJobEnds, TheNextStepActsOnTheEndOfTheJob) {
  struct Case {
    const char* name;
    const char* list;
    const char* tool;
    const char* result;
    bool fetchesMissingFiles;
  };
  // "applied" only copies new/extra.dat to sub/extra.dat; the second case also lists a difference
  // for big.pak, which /bin/false fails, so the result is hasFileFailed and the missing files are
  // fetched.
  const Case cases[] = {
      {"applied", "new,sub/extra.dat,new/extra.dat\n", "/bin/false", "allSucceed", false},
      {"a difference that fails", "dif,big.pak,big.pak.dif\nnew,sub/extra.dat,new/extra.dat\n", "/bin/false",
       "hasFileFailed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(finishMutex);
      finishes.clear();
    }
    host->patchTool = c.tool;
    const auto task = DownloadedPatch(c.list);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status.load(), taskPatchUnziping);
    queue->InstallPatch(task);
    EXPECT_EQ(FinishOf(7), c.result);
    // The new file is written in both cases, even when the difference fails.
    EXPECT_EQ(dltest::ReadText(root + "apps/Game/sub/extra.dat"), "brand new");
    ASSERT_TRUE(dltest::WaitFor([&] { return host->PostedCount() > 0; }, 30s)) << "the end goes to the sequence";
    EXPECT_EQ(queue->Find(7), task) << "the end is acted upon on the sequence, not on the bus's thread";
    EXPECT_EQ(host->RunPosted(), 1u);
    const auto next = queue->Find(7);
    // After the posted work ran, a failed difference replaces the task with a missing-files
    // download into apps; success leaves nothing listed.
    EXPECT_EQ(next != nullptr, c.fetchesMissingFiles);
    if (next) {
      EXPECT_EQ(next->type, kTaskMissingFiles);
      EXPECT_EQ(next->status.load(), taskSpecifiedFilesDownloading);
      EXPECT_EQ(next->installToFolder, root + "apps/");
      queue->Delete(7);
    }
    EXPECT_FALSE(queue->IsUpdateBusy());
  }
}

TEST_F(PatchJobEnds, AQuitWhileAJobRunsEndsItAndTellsNothing) {
  const fs::path tool = home / "slow-tool";
  // A tool that sleeps 600 seconds keeps the job running until it is stopped.
  dltest::WriteText(tool, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(tool, fs::perms::owner_all);
  host->patchTool = tool.string();
  const auto task = DownloadedPatch("dif,big.pak,big.pak.dif\n");
  ASSERT_TRUE(task);
  queue->InstallPatch(task);
  EXPECT_TRUE(queue->IsUpdateBusy());
  EXPECT_EQ(task->status.load(), taskPatchInstalling);
  const fs::path record = fs::path(host->dataFolder) / "updatetask.json";
  // updatetask.json appears once the job has recorded its entry.
  ASSERT_TRUE(dltest::WaitFor([&] { return fs::exists(record); }, 30s)) << "the job applies its entry";
  queue->StopPatchJob();  // returns once the job's worker has ended, its tool killed
  EXPECT_TRUE(fs::exists(record)) << "kept for the next start";
  // big.pak still holds "old", since the tool never finished.
  EXPECT_EQ(dltest::ReadText(root + "apps/Game/big.pak"), "old");
  // A step after the quit posts nothing.
  queue->RunStep();
  EXPECT_EQ(host->RunPosted(), 0u);
  std::lock_guard lock(finishMutex);
  EXPECT_TRUE(finishes.empty()) << "an abandoned job posts no result";
}

}  // namespace
