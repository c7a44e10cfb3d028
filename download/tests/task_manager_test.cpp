// The task manager over the fake kit: the queue, pause and resume, the
// operation codes, the store across a restart and the quit.

#include "download/download_task_database.h"
#include "download/download_task_manager.h"
#include "download/tests/task_fixture.h"
#include "foundation/deployment.h"
#include "platform/process.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace bus = Trel::bus;
using tasktest::TaskEnv;

class TaskManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (env.home / "config").c_str(), 1);
    for (std::uint64_t id : {101, 102, 103, 104}) env.AddPackage(id, "Game" + std::to_string(id));
    Start();
  }
  void Start() {
    manager = std::make_unique<DownloadTaskManager>();
    manager->Init(env.Parts());
    manager->StartAfterLogin(false);
  }
  void Restart() {
    manager->Shutdown();
    manager.reset();
    // A bus of its own per run: handlers register once per bus.
    env.bus.~message_bus();
    new (&env.bus) Trel::bus::ravo_bus(2);
    Start();
  }
  std::string Create(std::uint64_t id, std::string library = "") {
    if (library.empty()) library = env.library.string();
    return bus::call<kCreateTask>(env.bus, static_cast<unsigned long long>(id), library, std::string());
  }
  int Status(std::uint64_t id) {
    auto t = manager->FindTask(id);
    return t ? t->status.load() : -1;
  }
  void Finish(std::uint64_t id) {
    env.KitOf(*manager, id).state = bt::KitState::Finished;
  }
  rapidjson::Document Tasks() {
    rapidjson::Document doc;
    doc.Parse(bus::call<kGetTasks>(env.bus).c_str());
    return doc;
  }

  TaskEnv env;
  std::unique_ptr<DownloadTaskManager> killed;
  std::unique_ptr<DownloadTaskManager> manager;
};

TEST_F(TaskManagerTest, OneDownloadsTheOthersWaitInCreationOrder) {
  EXPECT_EQ(Create(101), "0");
  EXPECT_EQ(Create(102), "0");
  EXPECT_EQ(Create(103), "0");
  EXPECT_EQ(Status(101), taskDownloading);
  EXPECT_EQ(Status(102), taskWaiting);
  EXPECT_EQ(Status(103), taskWaiting);
  auto doc = Tasks();
  ASSERT_EQ(doc["downloadTasks"].Size(), 3u);
  EXPECT_STREQ(doc["downloadTasks"][0]["status"].GetString(), "taskDownloading");
  EXPECT_STREQ(doc["downloadTasks"][1]["status"].GetString(), "taskWaiting");
  EXPECT_EQ(doc["downloadTasks"][2]["id"].GetUint64(), 103u);

  // The first ends: installed (its files are its folder), then the second starts.
  Finish(101);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(102) == taskDownloading; }));
  EXPECT_EQ(Status(101), taskCompleted);
  EXPECT_FALSE(manager->FindTask(101)->completedTime.empty());
  EXPECT_EQ(Status(103), taskWaiting);
  ASSERT_EQ(env.installs.size(), 1u);
  EXPECT_EQ(env.installs[0].second, env.library.string() + "/apps/Game101/");
  EXPECT_EQ(Tasks()["downloadTasks"].Size(), 2u) << "a completed task is not listed";
  EXPECT_EQ(env.KitOf(*manager, 102).params.saveFolder, env.library.string() + "/apps/");
  EXPECT_EQ(env.KitOf(*manager, 102).params.rootName, "Game102");
}

TEST_F(TaskManagerTest, APausedTaskStaysPausedUntilTheUserResumes) {
  Create(101);
  Create(102);
  Create(103);
  bus::call<kPauseTask>(env.bus, 102ULL);
  EXPECT_EQ(Status(102), taskWaiting);
  Finish(101);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(103) == taskDownloading; }));
  EXPECT_EQ(Status(102), taskWaiting) << "an install's end does not start a paused task";

  // Pausing the running one stops its traffic and lets nothing else start.
  bus::call<kPauseTask>(env.bus, 103ULL);
  EXPECT_EQ(Status(103), taskWaiting);
  EXPECT_TRUE(env.KitOf(*manager, 103).paused);
  for (int i = 0; i < 3; ++i) manager->RunWorkerCycle();
  EXPECT_EQ(Status(102), taskWaiting);
  EXPECT_EQ(Status(103), taskWaiting);

  // Across a restart both stay paused.
  Restart();
  EXPECT_EQ(Status(102), taskWaiting);
  EXPECT_EQ(Status(103), taskWaiting);
  EXPECT_TRUE(manager->FindTask(103)->paused);
  for (int i = 0; i < 3; ++i) manager->RunWorkerCycle();
  EXPECT_EQ(Status(102), taskWaiting);
  EXPECT_EQ(Status(103), taskWaiting);
  EXPECT_TRUE(manager->HasTaskInProgress()) << "paused tasks are work a quit leaves undone";

  bus::call<kResumeTask>(env.bus, 103ULL);
  EXPECT_EQ(Status(103), taskDownloading);
  bus::call<kResumeTask>(env.bus, 102ULL);
  EXPECT_EQ(Status(102), taskWaiting) << "another download keeps it waiting";
  Finish(103);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(102) == taskDownloading; }));
}

TEST_F(TaskManagerTest, AnUnfinishedDownloadComesBackAfterARestart) {
  Create(101);
  Create(102);
  auto first = env.KitOf(*manager, 101).params;
  // Killed without a quit: the store holds what the last list change saved.
  killed = std::move(manager);  // no quit: it only goes when the test ends
  env.bus.~message_bus();
  new (&env.bus) Trel::bus::ravo_bus(2);
  Start();
  EXPECT_EQ(Status(101), taskDownloading);
  EXPECT_EQ(Status(102), taskWaiting);
  auto again = env.KitOf(*manager, 101).params;
  EXPECT_EQ(again.statusFile, first.statusFile) << "it goes on from its status file";
  EXPECT_EQ(again.saveFolder, first.saveFolder);
}

TEST_F(TaskManagerTest, CreateCodes) {
  fs::path file = env.home / "plain-file";
  { std::ofstream(file) << "x"; }
  EXPECT_EQ(Create(101, (file / "lib").string()), "17") << "a folder below a regular file";
  EXPECT_EQ(Create(999), "1") << "unknown game";
  env.AddPackage(105, "Game105");
  env.packages[105].downloadTorrentURL = "http://127.0.0.1:9/none.torrent";
  EXPECT_EQ(Create(105), "4") << "torrent not to be had";
  env.AddPackage(106, "../up");
  EXPECT_EQ(Create(106), "1") << "a project name that is not a folder name";
  env.freeBytes = 20ull << 20;
  EXPECT_EQ(Create(101), "20") << "no room for package and game";
  env.freeBytes = 1ull << 40;
  EXPECT_EQ(Create(101), "0");
  EXPECT_EQ(Create(101), "7") << "already downloading";
  EXPECT_EQ(bus::call<kCreateTask>(env.bus, 102ULL, std::string(), std::string()), "16");

  // The per-day limit: four creations, then 18; a ban, then a reset.
  for (int i = 0; i < 3; ++i) {
    bus::call<kDeleteTask>(env.bus, 101ULL);
    EXPECT_EQ(Create(101), "0");
  }
  bus::call<kDeleteTask>(env.bus, 101ULL);
  EXPECT_EQ(Create(101), "18");
  EXPECT_EQ(bus::call<kResetAppDownloadCount>(env.bus, 101ULL), "1");
  EXPECT_EQ(Create(101), "0");
  EXPECT_EQ(bus::call<kBanTask>(env.bus, 103ULL), "1");
  EXPECT_EQ(Create(103), "18");
  EXPECT_EQ(bus::call<kResetDownloadCount>(env.bus), "1");
  EXPECT_EQ(Create(103), "0");
}

TEST_F(TaskManagerTest, DeleteReleasesWithTheDataAndSavesTheList) {
  Create(101);
  Create(102);
  const auto handle = manager->FindTask(101)->GetHandle();
  EXPECT_EQ(bus::call<kDeleteTask>(env.bus, 101ULL), "1");
  EXPECT_EQ(manager->FindTask(101), nullptr);
  ASSERT_FALSE(env.kit->releases.empty());
  EXPECT_EQ(env.kit->releases.back().handle, handle);
  EXPECT_EQ(env.kit->releases.back().flag, bt::ReleaseFlag::DeleteFiles);
  EXPECT_EQ(bus::call<kDeleteTask>(env.bus, 777ULL), "1");
  std::vector<DownloadTaskPtr> stored;
  DownloadTaskDatabase(env.data.string()).LoadTasks(stored);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->appId, 102u);
  // The queue moves on without an install.
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(102) == taskDownloading; }));
}

TEST_F(TaskManagerTest, ACompletedLooseFileGameKeepsItsFilesWhenItsTaskGoes) {
  Create(101);
  Finish(101);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return env.installs.size() == 1; }));
  manager->DeleteTask(101);
  for (const auto& r : env.kit->releases) EXPECT_NE(r.flag, bt::ReleaseFlag::DeleteFiles);
}

// One package under two app ids (one torrent): the kit runs one download
// per torrent, so the second task waits while the first is live (paused
// here) and the others behind it go; once the first has finished, its seed
// lets go and the second downloads into its own folder.
TEST_F(TaskManagerTest, TasksOfOneTorrentNeverShareADownload) {
  env.AddPackage(201, "SameA", "Game", "f00d");
  env.AddPackage(202, "SameB", "Game", "f00d");
  const fs::path other = env.home / "other";
  fs::create_directories(other);
  EXPECT_EQ(Create(201), "0");
  EXPECT_EQ(Create(202, other.string()), "0");
  EXPECT_EQ(Create(103), "0");
  bus::call<kPauseTask>(env.bus, 201ULL);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(103) == taskDownloading; }));
  EXPECT_EQ(Status(202), taskWaiting);
  EXPECT_FALSE(manager->FindTask(202)->IsStarted());

  bus::call<kResumeTask>(env.bus, 201ULL);
  Finish(103);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(201) == taskDownloading; }));
  const auto first = manager->FindTask(201)->GetHandle();
  Finish(201);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(202) == taskDownloading; }));
  EXPECT_EQ(Status(201), taskCompleted);
  EXPECT_FALSE(manager->FindTask(201)->IsStarted()) << "the finished one's seed let go";
  const bool releasedKeepingFiles = std::any_of(env.kit->releases.begin(), env.kit->releases.end(), [&](const auto& r) {
    return r.handle == first && r.flag == bt::ReleaseFlag::KeepDataDropStatus;
  });
  EXPECT_TRUE(releasedKeepingFiles);
  EXPECT_NE(manager->FindTask(202)->GetHandle(), first);
  EXPECT_EQ(env.KitOf(*manager, 202).params.saveFolder, other.string() + "/apps/");
  EXPECT_EQ(env.KitOf(*manager, 202).params.rootName, "SameB");
}

// A finished task answers a new creation with "already completed" only
// while its game is installed; else it is dropped and the game downloads
// again.
TEST_F(TaskManagerTest, AFinishedTaskOfAGameNoLongerInstalledGivesWay) {
  Create(101);
  Finish(101);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return env.installs.size() == 1; }));
  struct Case {
    std::string libraryRoot;  // where the library says the game lies
    std::string code;
  };
  for (const Case& c : {Case{env.library.string() + "/", "8"}, Case{"", "0"}}) {
    env.games.libraryRoot = c.libraryRoot;
    EXPECT_EQ(Create(101), c.code) << c.libraryRoot;
  }
  EXPECT_EQ(Status(101), taskDownloading);
  EXPECT_EQ(env.kit->releases.back().flag, bt::ReleaseFlag::KeepDataDropStatus) << "the game's files stay";
}

TEST_F(TaskManagerTest, AKitErrorForGoodRemovesTheTaskAndTheNextStarts) {
  Create(101);
  Create(102);
  env.KitOf(*manager, 101).state = bt::KitState::Error;
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(102) == taskDownloading; }));
  EXPECT_EQ(manager->FindTask(101), nullptr);
}

// A download that fails for good reaches the user interface as a failed
// install, in the code its package type reads as failed (0 is a loose-file
// package's success), with its cause in the log.
TEST_F(TaskManagerTest, ADownloadThatFailsForGoodIsPushedAsAFailedInstall) {
  std::mutex m;
  std::map<unsigned long long, std::vector<int>> codes;
  bus::subscribe<kInstallAppFinish>(env.bus, [&](unsigned long long id, std::string, int code) {
    std::lock_guard lock(m);
    codes[id].push_back(code);
  }, "test");
  env.packages[102].type = kTask7z;
  struct Case {
    std::uint64_t id;
    int code;
  };
  for (const Case& c : {Case{101, kInstallFilesFailed}, Case{102, kInstallFailed}}) {
    ASSERT_EQ(Create(c.id), "0");
    env.KitOf(*manager, c.id).lastError = "No space left on device: game.bin";
    env.KitOf(*manager, c.id).state = bt::KitState::Error;
    ASSERT_TRUE(env.CycleUntil(*manager, [&] {
      std::lock_guard lock(m);
      return codes.count(c.id) > 0;
    })) << c.id;
    std::lock_guard lock(m);
    EXPECT_EQ(codes[c.id], std::vector<int>{c.code}) << c.id;
    EXPECT_EQ(manager->FindTask(c.id), nullptr);
  }
}

TEST_F(TaskManagerTest, SpeedLimitIsTheLowerOfUserAndPlatform) {
  struct Case { int server, user, expected; };
  for (const Case& c : {Case{100, 0, 100}, Case{100, 50, 50}, Case{100, 500, 100}, Case{0, 50, 50}, Case{0, 0, 0}}) {
    env.serverMax = c.server;
    manager->StartAfterLogin(false);
    bus::send<kSetSpeedLimit>(env.bus, 7, c.user);
    EXPECT_EQ(env.kit->downloadLimit, c.expected * 1024) << c.server << " " << c.user;
    EXPECT_EQ(env.kit->uploadLimit, 7 * 1024);
  }
}

TEST_F(TaskManagerTest, AppStatusAndVersions) {
  Create(101);
  rapidjson::Document doc;
  doc.Parse(bus::call<kGetAppStatus>(env.bus, 101ULL).c_str());
  EXPECT_STREQ(doc["status"].GetString(), "taskDownloading");
  EXPECT_EQ(bus::call<kGetAppStatus>(env.bus, 102ULL), "{\"id\":102}") << "the library's record";
  EXPECT_EQ(bus::call<kGetAppVersions>(env.bus, 555ULL), "{\"result\":0,\"id\":555,\"data\":[]}");
}

TEST_F(TaskManagerTest, ClearDownloadFilesStaysInsideTheGamesDownloadFolder) {
  const fs::path downloads = env.library / "download";
  fs::create_directories(downloads / "Game101" / "part");
  fs::create_directories(downloads / "Other");
  struct Case { std::string project; bool removed; };
  for (const Case& c : {Case{"", false}, Case{"..", false}, Case{"../lib", false}, Case{"/", false},
                        Case{"Game101", true}}) {
    env.packages[101].projectName = c.project;
    EXPECT_EQ(bus::call<kClearAppDownloadFiles>(env.bus, 101ULL), "1");
    EXPECT_TRUE(fs::exists(downloads / "Other")) << c.project;
    EXPECT_TRUE(fs::exists(env.library)) << c.project;
    EXPECT_EQ(!fs::exists(downloads / "Game101"), c.removed) << c.project;
  }
}

TEST_F(TaskManagerTest, InstallFromALocalFolderAnswersAtOnceAndPostsItsEnd) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> codes;
  bus::subscribe<kInstallAppFinish>(env.bus, [&](unsigned long long, std::string, int code) {
    std::lock_guard lock(m);
    codes.push_back(code);
    cv.notify_all();
  }, "test");
  const fs::path source = env.home / "src";
  fs::create_directories(source / "sub");
  { std::ofstream(source / "sub" / "f.txt") << "data"; }
  EXPECT_EQ(bus::call<kInstallAppFromLocal>(env.bus, 999ULL, source.string(), env.library.string()), "1");
  EXPECT_EQ(bus::call<kInstallAppFromLocal>(env.bus, 101ULL, std::string(), env.library.string()), "16");
  EXPECT_EQ(bus::call<kInstallAppFromLocal>(env.bus, 101ULL, source.string(), env.library.string()), "0");
  EXPECT_EQ(bus::call<kInstallAppFromLocal>(env.bus, 102ULL, (env.home / "missing").string(),
                                            env.library.string()), "0");
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return codes.size() == 2; }));
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{1, 4})) << "a failed copy is reported too";
  EXPECT_TRUE(fs::exists(env.library / "apps" / "Game101" / "sub" / "f.txt"));
}

TEST_F(TaskManagerTest, QuitJoinsTheWorkerAndKeepsTheStatusFiles) {
  Create(101);
  manager->StartWorker();
  manager->Shutdown();
  ASSERT_FALSE(env.kit->releases.empty());
  EXPECT_EQ(env.kit->releases.back().flag, bt::ReleaseFlag::KeepFilesQuitting);
  EXPECT_TRUE(env.kit->shutDown);
  std::vector<DownloadTaskPtr> stored;
  DownloadTaskDatabase(env.data.string()).LoadTasks(stored);
  ASSERT_EQ(stored.size(), 1u);
}

// The kit's word that a download has finished runs the worker at once: the
// game is installed and announced without waiting for the tick, here an
// hour long. Without that word the tick decides, as before.
class ListeningKit final : public bt::FakeKit {
 public:
  void SetChangeListener(bt::ChangeListener listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  bool Changed() {
    std::lock_guard lock(mutex_);
    if (!listener_) return false;
    listener_();
    return true;
  }

 private:
  std::mutex mutex_;
  bt::ChangeListener listener_;
};

TEST_F(TaskManagerTest, AFinishedDownloadIsInstalledWithoutWaitingForTheTick) {
  Trel::deployment::install(Trel::deployment::from_json(R"({"TimeScale":3600})"));
  manager->Shutdown();
  manager.reset();
  auto kit = std::make_shared<ListeningKit>();
  env.kit = kit;
  bt::install_kit(kit);
  env.RegisterTorrent(101, "Game101");
  env.bus.~message_bus();
  new (&env.bus) Trel::bus::ravo_bus(2);
  Start();
  std::mutex m;
  std::condition_variable cv;
  std::vector<unsigned long long> announced;
  bus::subscribe<kInstallAppFinish>(env.bus, [&](unsigned long long appId, std::string, int) {
    std::lock_guard lock(m);
    announced.push_back(appId);
    cv.notify_all();
  }, "test");

  EXPECT_FALSE(kit->Changed()) << "no listener before the worker runs";
  manager->StartWorker();
  ASSERT_EQ(Create(101), "0");
  Finish(101);
  ASSERT_TRUE(kit->Changed());
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !announced.empty(); }));
    EXPECT_EQ(announced, std::vector<unsigned long long>{101});
  }
  EXPECT_EQ(Status(101), taskCompleted);
  manager->Shutdown();
  EXPECT_FALSE(kit->Changed()) << "the listener goes with the worker";
  Trel::deployment::install(Trel::deployment::from_json("{}"));
}

}  // namespace

namespace {

// A finished 7z package download is unpacked by the real 7-Zip console into
// the game's folder; a hostile or broken one leaves the library as it was.
TEST_F(TaskManagerTest, AFinished7zPackageIsUnpackedIntoTheGameFolder) {
  if (::access("/usr/bin/7zz", X_OK) != 0) GTEST_SKIP() << "7zz is not installed (package 7zip)";
  std::mutex m;
  std::vector<int> codes;
  bus::subscribe<kInstallAppFinish>(env.bus, [&](unsigned long long, std::string, int code) {
    std::lock_guard lock(m);
    codes.push_back(code);
  }, "test");
  const fs::path source = env.home / "src";
  fs::create_directories(source / "game/data");
  std::ofstream(source / "game/data/level.bin") << std::string(50000, 'q');
  std::ofstream(source / "escape.txt") << "x";
  auto pack = [&](const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/7zz", "a", "-bso0", "-bsp0"});
    platform::spawn_options options;
    options.working_folder = folder;
    auto code = platform::start_and_wait(args, options, std::chrono::minutes(2));
    ASSERT_TRUE(code && *code == 0);
  };
  struct Case {
    std::uint64_t id;
    std::string archiveArgs;  // "good", "climb", "corrupt"
    bool installed;
  } cases[] = {{101, "good", true}, {102, "climb", false}, {103, "corrupt", false}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(env.mutex);
      env.packages[c.id].type = kTask7z;
    }
    ASSERT_EQ(Create(c.id), "0");
    auto task = manager->FindTask(c.id);
    ASSERT_TRUE(task);
    const fs::path folder = task->downloadToFolder + task->projectName;
    fs::create_directories(folder);
    const fs::path archive = folder / (std::to_string(task->packageId) + ".7z");
    if (c.archiveArgs == "good") {
      pack(source / "game", {"-mx1", archive.string(), "."});
    } else if (c.archiveArgs == "climb") {
      pack(source / "game", {"-spf", archive.string(), "data/level.bin", "../escape.txt"});
    } else {
      std::ofstream(archive) << "7z\xbc\xaf\x27\x1c" << std::string(1000, 'z');
    }
    const auto before = fs::file_size(archive);
    Finish(c.id);
    ASSERT_TRUE(env.CycleUntil(*manager, [&] {
      std::lock_guard lock(m);
      return codes.size() == static_cast<std::size_t>(&c - cases + 1);
    })) << c.id;
    std::lock_guard lock(m);
    EXPECT_EQ(codes.back(), c.installed ? 1 : 0) << c.id;
    const fs::path game = env.library / "apps" / task->projectName;
    EXPECT_EQ(fs::exists(game / "data/level.bin"), c.installed) << c.id;
    EXPECT_FALSE(fs::exists(env.library / "apps/escape.txt"));
    EXPECT_FALSE(fs::exists(env.library / "escape.txt"));
    EXPECT_FALSE(fs::exists(env.library / "apps" / ("." + task->projectName + ".unpacking"))) << "staging left behind";
    EXPECT_EQ(fs::file_size(archive), before) << "the archive is kept";
    std::lock_guard envLock(env.mutex);
    EXPECT_EQ(std::count_if(env.installs.begin(), env.installs.end(), [&](auto& i) { return i.first == c.id; }),
              c.installed ? 1 : 0);
  }
}

}  // namespace

namespace {

// An installer that starts with `startResult` and ends when the test says.
class ScriptedInstaller final : public TaskEnv::Installer {
 public:
  using TaskEnv::Installer::Installer;
  int RunInstaller(const DownloadTaskInfo& task, std::function<void(int)> done) override {
    std::lock_guard lock(mutex);
    setups.push_back(task.downloadToFolder + task.setupExePath);
    if (startResult == 0) pending = std::move(done);
    return startResult.load();
  }

  std::mutex mutex;
  std::vector<std::string> setups;
  std::function<void(int)> pending;
  std::atomic<int> startResult{0};
};

// An installer package: its installer's result is the install's, pushed once
// the installer ends; one that cannot start is pushed at once. The task shows
// as installing meanwhile and nothing else installs beside it.
TEST_F(TaskManagerTest, AnInstallerPackageEndsWithItsInstallersResult) {
  std::mutex m;
  std::vector<std::pair<unsigned long long, int>> pushes;
  ScriptedInstaller installer(env);
  const auto restart = [&] {
    manager->Shutdown();
    manager.reset();
    env.bus.~message_bus();
    new (&env.bus) Trel::bus::ravo_bus(2);
    bus::subscribe<kInstallAppFinish>(env.bus, [&](unsigned long long id, std::string, int code) {
      std::lock_guard lock(m);
      pushes.emplace_back(id, code);
    }, "test");
    auto parts = env.Parts();
    parts.installer = &installer;
    manager = std::make_unique<DownloadTaskManager>();
    manager->Init(parts);
    manager->StartAfterLogin(false);
  };
  const auto pushed = [&](unsigned long long id) {
    std::lock_guard lock(m);
    for (const auto& [app, code] : pushes)
      if (app == id) return code;
    return -1;
  };
  {
    std::lock_guard lock(env.mutex);
    env.packages[101].setupExePath = "Game101/setup.exe";
    env.packages[102].setupExePath = "Game102/setup.exe";
  }

  restart();
  ASSERT_EQ(Create(101), "0");
  ASSERT_EQ(Create(103), "0");
  Finish(101);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] {
    std::lock_guard lock(installer.mutex);
    return installer.pending != nullptr;
  }));
  EXPECT_EQ(Status(101), taskInstalling);
  EXPECT_EQ(pushed(101), -1) << "no result before the installer ends";
  for (int i = 0; i < 3; ++i) manager->RunWorkerCycle();
  EXPECT_NE(Status(103), taskDownloading) << "nothing starts while the installer runs";
  EXPECT_TRUE(env.installs.empty()) << "the installer, not the loose-file install, puts the game in place";
  {
    std::lock_guard lock(installer.mutex);
    ASSERT_EQ(installer.setups.size(), 1u);
    EXPECT_TRUE(installer.setups[0].ends_with("Game101/setup.exe")) << installer.setups[0];
  }
  std::function<void(int)> done;
  {
    std::lock_guard lock(installer.mutex);
    done = std::move(installer.pending);
  }
  done(0);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return pushed(101) != -1; }));
  EXPECT_EQ(pushed(101), 0);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return Status(103) == taskDownloading; }));
  Finish(103);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return env.installs.size() == 1; }));

  installer.startResult = 3;
  ASSERT_EQ(Create(102), "0");
  Finish(102);
  ASSERT_TRUE(env.CycleUntil(*manager, [&] { return pushed(102) != -1; }));
  EXPECT_EQ(pushed(102), 3) << "an installer that cannot start fails the install";
}

}  // namespace
