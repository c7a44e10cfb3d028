// The install pipeline on its own: what each kind of package asks of its
// host, and the answer the user interface always gets; an install's results
// reach the host through its posts, in order.

#include "download/install_pipeline.h"
#include "download/tests/endless_tool.h"
#include "download/tests/temp_folder.h"
#include "foundation/deployment.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

class RecordingHost final : public download::InstallHost {
 public:
  struct Finished {
    std::uint64_t appId;
    std::string folder;
    int code;
    bool operator==(const Finished&) const = default;
  };
  void InstallFinished(std::uint64_t appId, const std::string& folder, int code) override {
    std::lock_guard lock(mutex);
    finished.push_back({appId, folder, code});
  }
  bool RecordInstall(const DownloadTaskInfo&, const std::string& folder, bool fromLocalFolder,
                     std::string& why) override {
    std::lock_guard lock(mutex);
    recorded.push_back(folder);
    recordedFromLocal = fromLocalFolder;
    if (!recordSucceeds) why = "refused";
    return recordSucceeds;
  }
  int RunInstaller(const DownloadTaskInfo&, std::function<void(int)> done) override {
    std::lock_guard lock(mutex);
    if (installerResult == 0) installerDone = std::move(done);
    return installerResult;
  }
  bool GameKnown(std::uint64_t) const override { return true; }
  void DropTask(std::uint64_t appId) override { dropped.push_back(appId); }
  void SaveTasks() override { ++saves; }
  void InstallPatch(const DownloadTaskPtr&) override {}
  void InstallerDone() override { ++installersDone; }

  std::mutex mutex;
  std::vector<Finished> finished;
  std::vector<std::string> recorded;
  bool recordedFromLocal = false;
  bool recordSucceeds = true;
  int installerResult = 0;
  std::function<void(int)> installerDone;  // the started installer's result
  std::vector<std::uint64_t> dropped;
  int saves = 0;
  int installersDone = 0;
};

class InstallPipelineTest : public testing::Test {
 protected:
  void SetUp() override { home = tasktest::MakeTempFolder(); }
  void TearDown() override { fs::remove_all(home); }
  DownloadTaskPtr Task(std::int32_t type, const std::string& project) {
    auto t = std::make_shared<DownloadTaskInfo>();
    t->appId = 42;
    t->type = type;
    t->projectName = project;
    t->installToFolder = (home / "apps").string() + "/";
    t->downloadToFolder = (home / "downloads").string() + "/";
    t->status = taskInstalling;
    return t;
  }
  fs::path home;
  RecordingHost host;
  download::InstallPipeline pipeline{host};
};

TEST_F(InstallPipelineTest, LooseFilesAreRecordedWhereTheyLieOrFailWithTheirCode) {
  struct Case {
    std::string project;
    bool recordSucceeds;
    int code;
    std::size_t recorded;
  };
  for (const Case& c : {Case{"Game", true, 0, 1}, Case{"Game", false, kInstallFilesFailed, 1},
                        Case{"../Game", true, kInstallFilesFailed, 0}}) {
    RecordingHost host;
    host.recordSucceeds = c.recordSucceeds;
    download::InstallPipeline pipeline(host);
    auto task = Task(kTaskLooseFiles, c.project);
    pipeline.InstallLooseFiles(task);
    EXPECT_EQ(host.recorded.size(), c.recorded) << c.project;
    if (c.recorded) EXPECT_EQ(host.recorded[0], task->installToFolder + "Game/");
    EXPECT_EQ(host.finished, (std::vector<RecordingHost::Finished>{{42, task->installToFolder, c.code}})) << c.project;
    EXPECT_EQ(task->status, taskCompleted);
  }
}

TEST_F(InstallPipelineTest, AnInstallerThatDoesNotStartIsTheInstallsResult) {
  host.installerResult = kInstallerNotStarted;
  auto task = Task(kTaskLooseFiles, "Game");
  task->setupExePath = "setup.exe";
  pipeline.InstallLooseFiles(task);
  EXPECT_EQ(host.finished, (std::vector<RecordingHost::Finished>{{42, task->installToFolder, kInstallerNotStarted}}));
  EXPECT_EQ(host.saves, 1);
  EXPECT_EQ(host.installersDone, 1);
  EXPECT_TRUE(host.recorded.empty());
}

TEST_F(InstallPipelineTest, AMissingPackageDropsTheTaskAndTheStoreForgetsItOnceTheThreadEnds) {
  auto task = Task(kTask7z, "Game");
  pipeline.Start(task);
  pipeline.Reap(true);
  EXPECT_FALSE(pipeline.Busy());
  EXPECT_EQ(host.dropped, (std::vector<std::uint64_t>{42}));
  EXPECT_EQ(host.finished, (std::vector<RecordingHost::Finished>{{42, task->installToFolder, kInstallFailed}}));
  EXPECT_EQ(host.saves, 1);
}

TEST_F(InstallPipelineTest, ALocalCopyPutsTheFolderContentInTheGamesFolder) {
  fs::create_directories(home / "source" / "data");
  std::ofstream(home / "source" / "data" / "a.bin") << "content";
  const std::string apps = (home / "apps").string() + "/";
  pipeline.CopyFromLocal(42, (home / "source").string() + "/", apps, "Game");
  pipeline.JoinCopies();
  EXPECT_TRUE(fs::exists(home / "apps" / "Game" / "data" / "a.bin"));
  EXPECT_EQ(host.recorded, (std::vector<std::string>{apps + "Game/"}));
  EXPECT_TRUE(host.recordedFromLocal);
  EXPECT_EQ(host.finished, (std::vector<RecordingHost::Finished>{{42, apps, 4}}));
}

// A user's rights on files for this thread and the threads it starts: an
// administrator's power to write a read-only file is set aside (and taken up
// again at the end), so a test run as root meets what a user meets.
class AsAUser {
 public:
  AsAUser() {
    if (::syscall(SYS_capget, &header_, data_) != 0) return;
    saved_ = data_[0].effective;
    data_[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    changed_ = ::syscall(SYS_capset, &header_, data_) == 0;
  }
  ~AsAUser() {
    if (!changed_) return;
    data_[0].effective = saved_;
    ::syscall(SYS_capset, &header_, data_);
  }
  AsAUser(const AsAUser&) = delete;
  AsAUser& operator=(const AsAUser&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data_[_LINUX_CAPABILITY_U32S_3]{};
  std::uint32_t saved_ = 0;
  bool changed_ = false;
};

// What lies at a file's place in the game's folder never passes for the
// copy: a file a stopped copy cut short, one of the same size with a later
// time, a read-only whole copy of an older source; each is written anew with
// the source's bytes and mode. The player's own files stay.
TEST_F(InstallPipelineTest, ALocalCopyWritesEveryFileAnewWhateverLiesAtItsPlace) {
  const std::string content(3 * (1 << 20) + 17, 'g');
  struct Case {
    const char* what;
    std::string before;
    fs::perms mode;
    bool later;
  };
  for (const Case& c : {Case{"cut short", content.substr(0, 1 << 20), fs::perms::owner_read | fs::perms::owner_write, false},
                        Case{"same size, later", std::string(content.size(), 'x'), fs::perms::owner_all, true},
                        Case{"read-only", "older", fs::perms::owner_read | fs::perms::group_read, false}}) {
    const fs::path source = home / "source", game = home / "apps" / "Game";
    fs::create_directories(source / "bin");
    fs::create_directories(game / "bin");
    std::ofstream(source / "bin" / "game", std::ios::binary) << content;
    fs::permissions(source / "bin" / "game", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::ofstream(game / "bin" / "game", std::ios::binary) << c.before;
    std::ofstream(game / "player.sav") << "mine";
    if (c.later)
      fs::last_write_time(game / "bin" / "game", fs::last_write_time(source / "bin" / "game") + std::chrono::hours(1));
    fs::permissions(game / "bin" / "game", c.mode);

    RecordingHost host;
    download::InstallPipeline pipeline(host);
    {
      const AsAUser user;  // the copy thread starts with this thread's rights
      pipeline.CopyFromLocal(42, source.string() + "/", (home / "apps").string() + "/", "Game");
    }
    pipeline.JoinCopies();
    std::ifstream in(game / "bin" / "game", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content) << c.what;
    EXPECT_EQ(fs::status(game / "bin" / "game").permissions(), fs::status(source / "bin" / "game").permissions())
        << c.what;
    EXPECT_TRUE(fs::exists(game / "player.sav")) << c.what;
    EXPECT_EQ(host.finished, (std::vector<RecordingHost::Finished>{{42, (home / "apps").string() + "/", 4}})) << c.what;
    fs::permissions(game / "bin" / "game", fs::perms::owner_all);
    fs::remove_all(home / "apps");
  }
}

// The quit's stop: an unpack that would run for a minute ends at once with
// its task still installing (the store keeps it for the next start), a copy
// and an installer's late result change nothing, and nothing of them is told
// to the host: the owner tells the user interface of what was stopped.
TEST_F(InstallPipelineTest, AStopEndsTheInstallsAndLeavesTheirTasksForTheNextStart) {
  const auto saved = Trel::deployment::instance();
  Trel::deployment::install(Trel::deployment::from_json(
      R"({"SevenZipPath":")" + tasktest::MakeEndlessTool(home, true).string() + R"("})"));
  auto unpack = Task(kTask7z, "Game");
  fs::create_directories(home / "downloads" / "Game");
  std::ofstream(home / "downloads" / "Game" / "0.7z") << "7z";
  auto installer = Task(kTaskLooseFiles, "Setup");
  installer->appId = 43;
  installer->setupExePath = "setup.exe";
  pipeline.Start(unpack);
  pipeline.Start(installer);
  const auto underway = [&] {
    std::lock_guard lock(host.mutex);
    return unpack->unzipPercent >= 5 && host.installerDone;
  };
  for (int i = 0; i < 3000 && !underway(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(underway());

  const auto begun = std::chrono::steady_clock::now();
  pipeline.Stop();
  pipeline.Reap(true);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30)) << "the unpack was waited for";
  host.installerDone(0);
  fs::create_directories(home / "source");
  std::ofstream(home / "source" / "a.bin") << "content";
  pipeline.CopyFromLocal(44, (home / "source").string() + "/", unpack->installToFolder, "Copied");
  pipeline.JoinCopies();
  Trel::deployment::install(saved);

  EXPECT_EQ(unpack->status, taskInstalling);
  EXPECT_EQ(installer->status, taskInstalling);
  EXPECT_FALSE(fs::exists(home / "apps" / "Game"));
  EXPECT_FALSE(fs::exists(home / "apps" / "Copied" / "a.bin"));
  EXPECT_TRUE(host.finished.empty());
  EXPECT_TRUE(host.recorded.empty());
  EXPECT_TRUE(host.dropped.empty());
  EXPECT_LE(host.saves, 1) << "only the installer's start is saved";
  EXPECT_EQ(host.installersDone, 0);
  const auto stopped = pipeline.Stopped();
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].appId, 42u);
  EXPECT_EQ(stopped[0].folder, unpack->installToFolder);
  EXPECT_EQ(stopped[0].code, kInstallFailed);
  EXPECT_EQ(stopped[1].appId, 44u);
  EXPECT_EQ(stopped[1].code, 1);
}

// Holds what an install tells until the test runs it, as a host whose
// sequence is busy would.
class HoldingHost final : public download::InstallHost {
 public:
  void PostResult(const std::function<void()>& result) override {
    std::lock_guard lock(mutex);
    held.push_back(result);
    changed.notify_all();
  }
  void InstallFinished(std::uint64_t, const std::string&, int) override { told.push_back("finished"); }
  bool RecordInstall(const DownloadTaskInfo&, const std::string&, bool, std::string&) override { return true; }
  int RunInstaller(const DownloadTaskInfo&, std::function<void(int)>) override { return kInstallerNotStarted; }
  bool GameKnown(std::uint64_t) const override { return true; }
  void DropTask(std::uint64_t) override { told.push_back("dropped"); }
  void SaveTasks() override { told.push_back("saved"); }
  void InstallPatch(const DownloadTaskPtr&) override {}
  void InstallerDone() override { told.push_back("installer done"); }

  bool WaitHeld(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held.size() >= n; });
  }
  void RunHeld() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(held);
    }
    for (auto& result : now) result();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> held;
  std::vector<std::string> told;  // the test thread's
};

TEST_F(InstallPipelineTest, AnInstallEndsForTheQueueOnlyOnceItsResultsHaveRun) {
  struct Case {
    std::int32_t type;
    std::string setup;
    std::size_t posts;  // the last one ends the install for the queue
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {kTask7z, "", 4, {"dropped", "finished", "saved"}},  // no package on disk
      {kTaskLooseFiles, "", 3, {"finished", "saved"}},
      // The installer's result is told in one post.
      {kTaskLooseFiles, "setup.exe", 3, {"saved", "finished", "installer done", "saved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    HoldingHost holding;
    download::InstallPipeline pipeline(holding);
    auto task = Task(c.type, "Game");
    task->setupExePath = c.setup;
    pipeline.Start(task);
    ASSERT_TRUE(holding.WaitHeld(c.posts));
    pipeline.Reap(false);
    EXPECT_TRUE(pipeline.Busy()) << "its results have not run";
    EXPECT_TRUE(holding.told.empty());
    holding.RunHeld();
    EXPECT_EQ(holding.told, c.told);
    pipeline.Reap(true);
    EXPECT_FALSE(pipeline.Busy());
  }
}

}  // namespace
