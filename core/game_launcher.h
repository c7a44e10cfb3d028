#pragma once
// GameLauncher: the client core's side of playing a game. kRunApp checks the
// cloud saves, starts the game through the library (RunApp), hands a game
// with a separate launcher to the process watcher, and answers with the
// launch code, the game's record and the recent games. When the game ends it
// accounts for the play: the platform's play-time record, the play-time file,
// a save upload, a run record in "user.dat" and kAppQuit.
//
//   GameLauncher launcher(hooks);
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

#include <cstdint>
#include <functional>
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
  struct Hooks {
    ProductLibrary* library = nullptr;
    ProcessMonitor* monitor = nullptr;  // none: separate launchers are not watched
    std::function<int()> region;
    std::function<std::uint64_t()> currentUser;
    std::function<std::string()> userDataFolder;  // where "user.dat" lives, ending in "/"
    std::function<void(int)> saveStartupType;
    // The fresh play-time record of the user for the app; false when none came.
    std::function<bool(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo&)> fetchLimit;
    // The same with the platform's result number (1 success, 0 failure, -1 no reply).
    std::function<int(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo&)> fetchLimitResult;
    std::shared_ptr<SaveSyncService> remoteStorage;
    std::function<std::string()> recentAppsJson;  // "[]" when unset
    std::function<void(std::uint64_t)> addToRecent;
    // After a clean end of a game: the leftovers of its finished install.
    std::function<void(std::uint64_t)> clearDownloadFiles;
  };

  explicit GameLauncher(Hooks hooks, Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());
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
  // Steps after a successful start: startup type, launched flag, watch or kAppStart.
  void AfterStart(const std::shared_ptr<AppInformation>& app);
  LaunchCallback LaunchDone();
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

  Hooks hooks_;
  Trel::bus::ravo_bus& bus_;
  const std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::mutex mutex_;
  std::set<std::uint64_t> started_;  // apps started by this process
};
