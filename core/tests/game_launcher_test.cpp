// A game's whole run on the core's side: kRunApp starts the stand-in game of
// tests/fake_game from an install folder, its end is accounted (run record in
// user.dat, play-time file, kAppPlayTimeRecorded, platform session closed,
// kAppQuit); the cloud-save decision against a scripted SaveSyncService; quit
// ends a running game.

#include "core/game_launcher.h"
#include "foundation/message_bus.h"
#include "foundation/process.h"
#include "library/product_library.h"
#include "library/tests/library_parts.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bus = Trel::bus;

namespace {

// The only app id AppRecord answers for; the manifest and the expected play-time file are named
// after it.
constexpr std::uint64_t kApp = 10000901;
// The user id both user classes report; the play-time file is expected under a folder with this
// name.
constexpr std::uint64_t kUser = 5150;

// The launch's platform: region 1, and a play-time record dated today.
class FakePlatform final : public GameLauncher::Platform {
 public:
  int Region() const override { return 1; }
  int FetchPlayLimit(std::uint64_t, std::uint64_t, AntiAddictionInfo& info) override {
    info.currentDate = "2026-12-14";
    return 1;
  }
};

// User kUser, whose user.dat lies in `folder`.
class FakeUser final : public GameLauncher::User {
 public:
  std::uint64_t RavoId() const override { return kUser; }
  std::string DataFolder() const override { return folder; }
  std::string folder;
};

class FakeStorage : public SaveSyncService {
 public:
  SaveSyncState state;
  bool downloadWorks = true;
  std::vector<std::uint64_t> downloads, uploads;
  SaveSyncState GetSaveSyncState(std::uint64_t) override { return state; }
  std::string SaveSyncStateToJson(std::uint64_t, const SaveSyncState& s) override {
    // Renders only the local time, so a reply check can look for {"local":10} when localTime is
    // 10.
    return "{\"local\":" + std::to_string(s.localTime) + "}";
  }
  void DownloadSaveData(std::uint64_t appId, std::function<void(bool, int)> done) override {
    downloads.push_back(appId);
    // Calls done at once with the configured outcome: code 0 on success, 3 on failure.
    done(downloadWorks, downloadWorks ? 0 : 3);
  }
  void UploadSaveData(std::uint64_t appId) override { uploads.push_back(appId); }
};

class Launcher : public ::testing::Test {
 protected:
  // The library's platform: the stand-in game's record.
  class AppRecord final : public ProductLibrary::Platform {
   public:
    explicit AppRecord(Launcher& t) : t_(t) {}
    // Builds the record from JSON on each call. With separate_ set, the launcher exe is launch_
    // plus the program name; otherwise the launcher and the real run exe are the same file. The
    // run parameter holds a quoted argument containing a space.
    std::shared_ptr<AppInformation> RequestApp(std::uint64_t id) override {
      if (id != kApp) return nullptr;
      rapidjson::Document doc;
      const std::string launcher = t_.separate_ ? "launch_" + t_.name_ : t_.name_;
      const std::string json = R"({"gameId":)" + std::to_string(kApp) +
                               R"(,"shortName":"Game","projectName":"Game","cloudSavDataAuthority":1,)"
                               R"("gameLauncherExePath":"bin\\)" + launcher + R"(","gameRealRunExePath":"bin\\)" +
                               t_.name_ + R"(","runParam":"-x \"a b\""})";
      doc.Parse(json.c_str());
      return ParseAppInformation(doc);
    }
    std::string RequestStoreUrl(std::uint64_t) override { return {}; }

   private:
    Launcher& t_;
  };
  class User final : public AntiAddictionChecker::User {
   public:
    std::uint64_t RavoId() const override { return kUser; }
  };
  // The platform's play-time side: no limit, session 9, the reported states kept.
  class PlayTime final : public AntiAddictionChecker::Platform {
   public:
    explicit PlayTime(Launcher& t) : t_(t) {}
    bool FetchLimit(std::uint64_t, std::uint64_t, AntiAddictionInfo& info) override {
      info.ageLevel = 1;
      info.remainPlayTime = 15768000;
      return true;
    }
    std::uint64_t OpenSession(std::uint64_t) override { return 9; }
    // May be called away from the test thread, hence the lock; the first test expects the first
    // state to be 0.
    std::int64_t Report(std::uint64_t, std::int64_t, int state, std::uint64_t) override {
      std::lock_guard lock(t_.mutex_);
      t_.states_.push_back(state);
      return 1;
    }

   private:
    Launcher& t_;
  };

  void SetUp() override {
    static int counter = 0;
    // The program name is unique per process and per test, so leftover processes or .runs files
    // from another test are not mistaken for this one's. IsProcessRunning looks the process up by
    // this name.
    name_ = "cg" + std::to_string(::getpid()) + "x" + std::to_string(++counter) + ".exe";
    const fs::path library = home_.root() / "lib";
    install_ = library / "apps/Game/";
    fs::create_directories(install_ / "bin");
    const char* dir = std::getenv("RAVO_TEST_BINARY_DIR");
    fs::copy_file(std::string(dir ? dir : ".") + "/bin/fake_game", install_ / "bin" / name_);
    // The manifest beside the app folder turns cloud storage on in the user's custom config.
    std::ofstream(library / "apps" / ("app_" + std::to_string(kApp) + ".manifest"))
        << R"({"appid":)" << kApp << R"(,"user_custom_config":{"cloud_storage":1}})";

    ProductLibrary::Parts h;
    h.platform = &appRecord_;
    h.userData = &userData_;
    h.playTime.user = &checkerUser_;
    h.playTime.platform = &playTime_;
    library_ = std::make_unique<ProductLibrary>(h, bus_);
    auto app = library_->GetApp(kApp, false);
    app->SetInstallFolder(install_.string());
    app->SetStatus(installed);

    // The monitor's start and exit callbacks post kAppStart and kAppProcessExit on the shared bus,
    // with the id and seconds the monitor reports.
    monitor_ = std::make_unique<ProcessMonitor>(SystemProcessLister());
    monitor_->SetCallbacks([this](std::uint64_t id, std::int64_t sec) { bus::post<kAppStart>(bus_, id, sec); },
                           [this](std::uint64_t id, std::int64_t sec) { bus::post<kAppProcessExit>(bus_, id, sec); });
    GameLauncher::Parts g;
    g.library = library_.get();
    g.monitor = monitor_.get();
    // Shared with the test, so rows can set the comparison state and read the downloads and
    // uploads.
    g.remoteStorage = storage_;
    g.platform = &platform_;
    user_.folder = (home_.root() / "userdata/").string();
    g.user = &user_;
    launcher_ = std::make_unique<GameLauncher>(g, bus_);
    // Run calls kRunApp on the bus, so the launcher is registered before any test runs it.
    launcher_->Register();

    bus::subscribe<kAppQuit>(bus_, [this](unsigned long long id) {
      std::lock_guard lock(mutex_);
      // A promise can be set only once, so quitSeen_ makes later kAppQuit deliveries leave it
      // alone.
      if (!quitSeen_) quit_.set_value(id);
      quitSeen_ = true;
    }, "test");
    bus::subscribe<kAppExitsAbnormally>(bus_, [this](unsigned long long, int code) {
      std::lock_guard lock(mutex_);
      abnormal_.push_back(code);
    }, "test");
    bus::subscribe<kAppPlayTimeRecorded>(bus_, [this](unsigned long long user, unsigned long long, int) {
      std::lock_guard lock(mutex_);
      recordedFor_.push_back(user);
    }, "test");
  }

  void TearDown() override {
    // The launcher's listeners use the library and the listeners above write
    // into members declared after the bus: no delivery may still be running
    // once any of those is gone.
    bus_.stop();
    // The launcher goes before the monitor and the library because it was given raw pointers to
    // both.
    launcher_.reset();
    monitor_.reset();
    library_.reset();
  }

  fs::path Program() const { return install_ / "bin" / name_; }
  // bus::call returns the kRunApp handler's JSON reply as a string; flag 2 is the default for
  // tests that do not vary it.
  std::string Run(SyncSaveFlag sync = SyncSaveFlag(2)) { return bus::call<kRunApp>(bus_, kApp, sync); }
  void WaitQuit() {
    std::future<std::uint64_t> f;
    {
      std::lock_guard lock(mutex_);
      // The future is taken under the lock because rows reset quit_ under the same lock.
      f = quit_.get_future();
    }
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), kApp);
    // Everything posted before the quit was delivered.
    auto done = std::make_shared<std::promise<void>>();
    // A fresh subscription on kUpdateClient serves as a marker. The promise is shared because the
    // handler keeps it past this frame.
    bus::subscribe<kUpdateClient>(bus_, [done] { done->set_value(); }, "drain");
    bus::post<kUpdateClient>(bus_);
    ASSERT_EQ(done->get_future().wait_for(20s), std::future_status::ready);
  }
  // (result, minutes) of every run record.
  std::vector<std::pair<int, int>> RunRecords() {
    std::vector<std::pair<int, int>> rows;
    sqlite3* db = nullptr;
    // Opened read-only: a missing database or table gives an empty result, which the callers then
    // assert against.
    if (sqlite3_open_v2((home_.root() / "userdata/user.dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT runResult,timeSinceLaunch FROM RunApp ORDER BY rowid", -1, &st, nullptr) ==
          SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) rows.emplace_back(sqlite3_column_int(st, 0), sqlite3_column_int(st, 1));
      }
      // sqlite3_finalize and sqlite3_close accept null, so they run whether or not prepare and
      // open succeeded.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
  }

  test_support::temp_home home_;
  // Declared early, so it is destroyed after the members its listeners touch; TearDown still stops
  // it first.
  bus::ravo_bus bus_{2};
  std::string name_;
  fs::path install_;
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  FakePlatform platform_;
  FakeUser user_;
  AppRecord appRecord_{*this};
  // Rooted at the same userdata folder as FakeUser, where RunRecords reads user.dat.
  library_test::FixedUserData userData_{(home_.root() / "userdata/").string()};
  User checkerUser_;
  PlayTime playTime_{*this};
  std::unique_ptr<ProductLibrary> library_;
  std::unique_ptr<ProcessMonitor> monitor_;
  std::unique_ptr<GameLauncher> launcher_;
  // Set before a GetApp with true, so AppRecord names a separate launcher exe.
  bool separate_ = false;
  std::promise<std::uint64_t> quit_;
  bool quitSeen_ = false;
  std::mutex mutex_;
  std::vector<int> states_, abnormal_;
  std::vector<std::uint64_t> recordedFor_;
};

TEST_F(Launcher, APlayIsStartedWatchedAndAccounted) {
  // The reply must hold error code 10 and an empty saveTimeCheck. The .runs line must show the bin
  // folder and the arguments -x and "a b", so the quoted parameter stayed one argument. There must
  // be one run record with result 1 and 0 minutes, and a play-time file.
  const std::string reply = Run();
  EXPECT_NE(reply.find(R"({"errorCode":10,"app":{)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("saveTimeCheck":{}})"), std::string::npos) << reply;
  WaitQuit();
  std::ifstream runs(Program().string() + ".runs");
  std::string line;
  std::getline(runs, line);
  EXPECT_EQ(line, (install_ / "bin").string() + " [-x] [a b]");
  EXPECT_EQ(RunRecords(), (std::vector<std::pair<int, int>>{{1, 0}}));
  EXPECT_TRUE(fs::exists(home_.root() / "userdata/antiaddiction" / std::to_string(kUser) /
                         (std::to_string(kApp) + ".json")));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(recordedFor_.size(), 1u);  // kAppPlayTimeRecorded was posted
  EXPECT_TRUE(abnormal_.empty());
  EXPECT_EQ(states_.front(), 0);  // the platform session was opened
  EXPECT_EQ(library_->GetApp(kApp, false)->GetStatus(), installed);
}

// A game that ends at once, before the start of its play has been
// announced: the start still comes first, and the game is left installed,
// not marked as running after its end.
TEST_F(Launcher, AGameEndingBeforeItsStartIsAnnouncedEndsInstalled) {
  // The settings are saved as the start is announced; here they wait until
  // the game has ended (its record says installed again).
  class EndFirst final : public GameLauncher::Settings {
   public:
    explicit EndFirst(ProductLibrary& library) : library_(library) {}
    // Blocks the start announcement for up to about 30 seconds, until the game has ended and its
    // status is back to installed.
    void SaveStartupType(int) override {
      auto app = library_.GetApp(kApp, false);
      for (int i = 0; i < 3000 && app->GetStatus() != installed; ++i) std::this_thread::sleep_for(10ms);
    }

   private:
    ProductLibrary& library_;
  } endFirst(*library_);
  // A second launcher without a monitor or remote storage, on its own bus, so the fixture's
  // launcher takes no part.
  GameLauncher::Parts g;
  g.library = library_.get();
  g.platform = &platform_;
  g.user = &user_;
  g.settings = &endFirst;
  bus::ravo_bus bus(2);
  GameLauncher launcher(g, bus);
  launcher.Register();
  std::mutex mutex;
  std::vector<std::string> events;
  std::promise<void> quit;
  bus::subscribe<kAppStart>(bus, [&](unsigned long long, long long) {
    std::lock_guard lock(mutex);
    events.push_back("start");
  }, "test");
  bus::subscribe<kAppQuit>(bus, [&](unsigned long long) {
    std::lock_guard lock(mutex);
    events.push_back("quit");
    quit.set_value();
  }, "test");

  EXPECT_NE(bus::call<kRunApp>(bus, kApp, SyncSaveFlag(2)).find(R"("errorCode":10,)"), std::string::npos);
  ASSERT_EQ(quit.get_future().wait_for(60s), std::future_status::ready);
  bus.stop();  // every delivery done
  // The start must be recorded before the quit even though the game ended first.
  EXPECT_EQ(events, (std::vector<std::string>{"start", "quit"}));
  EXPECT_EQ(library_->GetApp(kApp, false)->GetStatus(), installed);
  EXPECT_FALSE(library_->GetApp(kApp, false)->IsLaunchedByClient());
}

TEST_F(Launcher, ANonZeroExitIsReportedAsAbnormal) {
  // The number 5 written into the program's .exit file is expected back as the code in
  // kAppExitsAbnormally.
  std::ofstream(Program().string() + ".exit") << 5;
  Run();
  WaitQuit();
  std::lock_guard lock(mutex_);
  EXPECT_EQ(abnormal_, std::vector<int>{5});
}

TEST_F(Launcher, RefusedLaunchesAreRecordedWithNoMinutes) {
  struct Row {
    const char* what;
    SyncSaveFlag sync;
    int code;
  };
  // Each case runs under two sync flags. The missing case moves the program away and expects code
  // 9; the sdk case writes an h file naming ravo_api.dll and expects 22. Either way a run record
  // with that code and 0 minutes is added.
  for (const Row row : {Row{"missing", SyncSaveFlag(2), 9}, Row{"missing", SyncSaveFlag(0), 9},
                        Row{"sdk", SyncSaveFlag(2), 22}, Row{"sdk", SyncSaveFlag(0), 22}}) {
    SCOPED_TRACE(std::string(row.what) + " sync " + std::to_string(static_cast<int>(row.sync)));
    // The h file left by an earlier sdk row is removed first, so a missing row sees only the
    // missing program.
    fs::remove(install_ / "h");
    fs::path moved = Program().string() + ".away";
    if (std::string(row.what) == "missing") fs::rename(Program(), moved);
    if (std::string(row.what) == "sdk") std::ofstream(install_ / "h") << "ravo_api.dll,1,x\n";
    const std::string reply = Run(row.sync);
    EXPECT_NE(reply.find("\"errorCode\":" + std::to_string(row.code) + ","), std::string::npos) << reply;
    // The program is put back before the record checks, so a failing row still leaves it in place
    // for the next.
    if (fs::exists(moved)) fs::rename(moved, Program());
    auto rows = RunRecords();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), std::make_pair(row.code, 0));
  }
  // The .runs file must not exist, which shows that no refused launch started the program.
  EXPECT_FALSE(fs::exists(Program().string() + ".runs"));
}

TEST_F(Launcher, TheCloudSaveComparisonDecidesWhatHappensFirst) {
  struct Row {
    int sync;
    bool localNewer;
    bool ambiguous;
    int code;
    bool downloads;
  };
  // Each row gives the sync flag, whether the local time (20 vs 10) beats the 15 that follows, the
  // ambiguous flag, the expected code, and whether a download happens. A download happens only in
  // the rows expecting code 1.
  for (const Row row : {Row{0, true, true, 10, false}, Row{1, false, true, 10, false}, Row{1, false, false, 1, true},
                        Row{0, false, true, 1, true}, Row{3, false, true, 23, false}, Row{2, false, false, 10, false}}) {
    SCOPED_TRACE(testing::Message() << row.sync << row.localNewer << row.ambiguous);
    {
      std::lock_guard lock(mutex_);
      // A fresh promise and flag for each row, since WaitQuit consumed the previous future.
      quit_ = {};
      quitSeen_ = false;
    }
    storage_->downloads.clear();
    // localTime comes first (20 or 10), then 15, then the ambiguous flag.
    storage_->state = {row.localNewer ? 20 : 10, 15, row.ambiguous};
    const std::string reply = Run(SyncSaveFlag(row.sync));
    EXPECT_NE(reply.find("\"errorCode\":" + std::to_string(row.code) + ","), std::string::npos) << reply;
    if (row.code == 1 || row.code == 23) {
      EXPECT_NE(reply.find(R"("saveTimeCheck":{"local":10}})"), std::string::npos);
    }
    EXPECT_EQ(storage_->downloads.size(), row.downloads ? 1u : 0u);
    // Rows returning 23 start no game, so there is no quit to wait for.
    if (row.code != 23) WaitQuit();
  }
}

TEST_F(Launcher, AFailedSaveDownloadStartsNothing) {
  // With a failing download, flag 0 returns code 1, the app stays installed and the program never
  // runs.
  storage_->downloadWorks = false;
  storage_->state = {10, 15, false};
  const std::string reply = Run(SyncSaveFlag(0));
  EXPECT_NE(reply.find(R"("errorCode":1,)"), std::string::npos);
  EXPECT_EQ(library_->GetApp(kApp, false)->GetStatus(), installed);
  EXPECT_FALSE(fs::exists(Program().string() + ".runs"));
}

TEST_F(Launcher, AGameWithASeparateLauncherIsAccountedWhenItsOwnProcessEnds) {
  separate_ = true;
  // GetApp with true is called after separate_ is set, so the library's record names the launch_
  // program as the launcher.
  library_->GetApp(kApp, true);
  const fs::path launcher = install_ / "bin" / ("launch_" + name_);
  fs::copy_file(Program(), launcher);
  EXPECT_NE(Run().find(R"("errorCode":10,)"), std::string::npos);
  // The launcher ran and ended: that is not the end of the game.
  for (int i = 0; i < 3000 && !fs::exists(launcher.string() + ".runs"); ++i) std::this_thread::sleep_for(10ms);
  // The launcher's end leaves one watched entry in the monitor.
  EXPECT_EQ(monitor_->GetWatched().size(), 1u);
  // The game the launcher would start.
  std::ofstream(Program().string() + ".hold");
  ASSERT_TRUE(Trel::shell_execute(Program().string(), "", (install_ / "bin").string(), {}));
  for (int i = 0; i < 3000 && !monitor_->IsProcessRunning(name_); ++i) std::this_thread::sleep_for(10ms);
  // Scan is called directly so the running game is seen now; no quit may follow while it runs.
  monitor_->Scan();
  {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(quitSeen_);
  }
  fs::remove(Program().string() + ".hold");
  for (int i = 0; i < 3000 && monitor_->IsProcessRunning(name_); ++i) std::this_thread::sleep_for(10ms);
  // Once the game's process is gone, a second scan lets its end be accounted.
  monitor_->Scan();
  WaitQuit();
  EXPECT_EQ(RunRecords(), (std::vector<std::pair<int, int>>{{1, 0}}));
  EXPECT_TRUE(storage_->uploads.empty());  // a play of a minute or less uploads nothing
}

TEST_F(Launcher, QuitEndsARunningGame) {
  std::ofstream(Program().string() + ".hold");
  Run();
  for (int i = 0; i < 3000 && !fs::exists(Program().string() + ".runs"); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 3000 && !launcher_->IsGameRunning(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(launcher_->IsGameRunning());
  // Quitting because the user interface is gone leaves an unlimited game running.
  for (int i = 0; i < 3000 && !library_->PlayTimeChecker().Info(kApp); ++i) std::this_thread::sleep_for(10ms);
  launcher_->StopWatchedGames(true);
  EXPECT_TRUE(launcher_->IsGameRunning());
  // Without the argument, the call ends the game.
  launcher_->StopWatchedGames();
  for (int i = 0; i < 3000 && launcher_->IsGameRunning(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(launcher_->IsGameRunning());
  WaitQuit();
}

}  // namespace
