#pragma once
// GameLauncher: the client core's side of playing a game. kRunApp checks the
// cloud saves, starts the game through the library (RunApp), hands a game
// with a separate launcher to the process watcher, and answers with the
// launch code, the game's record and the recent games. When the game ends it
// accounts for the play: the platform's play-time record, the play-time file,
// a save upload, a run record in "user.dat" and kAppQuit.
//
//   GameLauncher launcher(parts);
//   launcher.Register();                  // kRunApp and the launch listeners ("core")
//   ...
//   launcher.StopWatchedGames();          // at quit: every game started or watched ends
//
// The end of a play is accounted once: by kAppLaunchFinish for a game whose
// started program is the game, by kAppProcessExit for one with a separate
// launcher (the watched real-run process is the game).

#include "core/process_monitor.h"
#include "foundation/message_bus.h"
#include "library/app_information.h"
#include "library/game_launch.h"
#include "webapi/platform_records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class ProductLibrary;

// What the launch needs of the cloud saves; the cloud-save component
// implements it. Without one the cloud check is skipped.
class SaveSyncService {
 public:
  struct SaveSyncState {
    std::int64_t localTime = 0;
    std::int64_t remoteTime = 0;
    bool ambiguous = false;
  };
  virtual ~SaveSyncService() = default;
  virtual SaveSyncState GetSaveSyncState(std::uint64_t appId) = 0;
  // The comparison as the reply's "saveTimeCheck" object.
  virtual std::string SaveSyncStateToJson(std::uint64_t appId, const SaveSyncState& state) = 0;
  // `done` (transfer started, its exit code) is called exactly once.
  virtual void DownloadSaveData(std::uint64_t appId, std::function<void(bool started, int exitCode)> done) = 0;
  virtual void UploadSaveData(std::uint64_t appId) = 0;
};

class GameLauncher {
 public:
  // What the launch needs of the components around it comes through one
  // small interface per part, wired by the client core; each outlives the
  // launcher. A part left null is not there: the launch goes on with the
  // empty answer its comment gives, and what it cannot do is logged once,
  // naming the part.
  //
  // The parts are called on the bus thread of kRunApp, the listener thread
  // of the launch events ("core"), the local API's thread ("/antiaddiction"),
  // the thread that ends a launch or a cloud-save download, and the quit.

  // The platform. Null: region 0, and no play-time record comes.
  class Platform {
   public:
    virtual ~Platform() = default;
    // The region games are started for.
    virtual int Region() const = 0;
    // The fresh play-time record of the user for the app, with the platform's
    // result number (1 success, 0 failure, -1 no reply); waits for the platform.
    virtual int FetchPlayLimit(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo& info) = 0;
  };
  // The logged-in user. Null: user 0, and "user.dat" in the user data folder.
  class User {
   public:
    virtual ~User() = default;
    virtual std::uint64_t RavoId() const = 0;
    // Where "user.dat" lives, ending in "/".
    virtual std::string DataFolder() const = 0;
  };
  // The user's settings. Null: the startup type is not kept.
  class Settings {
   public:
    virtual ~Settings() = default;
    // 1 after a web game started, 0 after any other.
    virtual void SaveStartupType(int type) = 0;
  };
  // The user's categories. Null: a started game is not added to the recent
  // ones, and the reply's "recentApps" is "[]".
  class Categories {
   public:
    virtual ~Categories() = default;
    virtual void AddToRecent(std::uint64_t appId) = 0;
    // The recent games as the reply's "recentApps" array.
    virtual std::string RecentAppsJson() const = 0;
  };
  // The download engine. Null: a finished install's leftovers stay.
  class Downloads {
   public:
    virtual ~Downloads() = default;
    // After a clean end of a game: the leftovers of its finished install.
    virtual void ClearDownloadFiles(std::uint64_t appId) = 0;
  };

  struct Parts {
    ProductLibrary* library = nullptr;
    ProcessMonitor* monitor = nullptr;  // none: separate launchers are not watched
    std::shared_ptr<SaveSyncService> remoteStorage;
    Platform* platform = nullptr;
    const User* user = nullptr;
    Settings* settings = nullptr;
    Categories* categories = nullptr;
    Downloads* downloads = nullptr;
  };

  explicit GameLauncher(Parts parts, Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());
  // A game's end reported later (on a watcher thread) is then dropped.
  ~GameLauncher();
  GameLauncher(const GameLauncher&) = delete;
  GameLauncher& operator=(const GameLauncher&) = delete;

  // The kRunApp handler and the listeners of kAppStart, kAppProcessExit,
  // kAppLaunchFinish and kAppQuitRequest.
  void Register();

  std::string RunApp(std::uint64_t appId, SyncSaveFlag sync);
  std::string DoRunApp(std::uint64_t appId);
  void OnAppLaunchFinish(std::uint64_t appId);
  void OnAppProcessExit(std::uint64_t appId, std::int64_t seconds);

  // POST "/overlaywindow": the app's overlay window is up (it is then never limited).
  void SetOverlayWindow(std::uint64_t appId);
  // GET "/antiaddiction": {"result":<platform result>,"data":<status JSON>}; a
  // game not started by this client and under a limit gets kAntiAddiction.
  std::string AntiAddictionReply(std::uint64_t appId);

  // Ends every game this process started or watches and accounts for it.
  // With onlyLimited, a game the play-time checker knows to be unlimited is
  // left running (the client core is going away, not the user's game).
  void StopWatchedGames(bool onlyLimited = false);
  // Whether a game this process started or watches runs.
  bool IsGameRunning();

  static bool HasSeparateLauncher(const AppInformation& app);

 private:
  std::shared_ptr<AppInformation> Find(std::uint64_t appId);
  void WatchIfRunning(const std::shared_ptr<AppInformation>& app);
  // RunApp, then AfterStart when it started the game; the game's end is
  // reported only after that.
  AppLaunchErrorCode StartGame(const std::shared_ptr<AppInformation>& app);
  // Steps after a successful start: startup type, launched flag, watch or kAppStart.
  void AfterStart(const std::shared_ptr<AppInformation>& app);
  // The end of a start, reported once `announced` is ready (at most kAnnounceWait).
  LaunchCallback LaunchDone(std::shared_future<void> announced);
  static constexpr std::chrono::seconds kAnnounceWait{10};
  std::string Reply(int code, const std::shared_ptr<AppInformation>& app, const std::string& check = "{}");
  void RunRecord(std::uint64_t appId, int result, int minutes);
  // Play-time record, save upload and run record of a finished play.
  void Account(const std::shared_ptr<AppInformation>& app, int minutes, bool upload);
  bool CloudSavesApply(const std::shared_ptr<AppInformation>& app) const;
  void PostAppQuit(std::uint64_t appId);
  std::set<std::uint64_t> StartedOrWatched();

  // Whether the launcher still exists, for the completions of watcher threads.
  struct Life {
    std::mutex mutex;
    bool alive = true;
  };
  // Runs `work` under the life lock unless the launcher is gone.
  static void IfAlive(const std::shared_ptr<Life>& life, const std::function<void()>& work);

  // The parts' answers, or their empty ones when a part is missing.
  int Region() const;
  std::uint64_t RavoId() const;
  int FetchPlayLimit(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo& info);
  void AddToRecent(std::uint64_t appId);
  // Logs once per launcher that `skipped` happens because the part is not
  // wired; true when it is.
  bool Wired(const void* part, std::atomic<bool>& told, const char* name, const char* skipped) const;

  Parts parts_;
  mutable std::atomic<bool> toldPlatform_{false}, toldSettings_{false}, toldCategories_{false},
      toldDownloads_{false};
  Trel::bus::ravo_bus& bus_;
  const std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::mutex mutex_;
  std::set<std::uint64_t> started_;  // apps started by this process
};
