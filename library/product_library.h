#pragma once
// ProductLibrary: the client core's library of games. One shared
// AppInformation per app id, fetched from the platform on first use and kept
// for the life of the process; install folders and statuses are worked out
// from the library folders on disk. It answers the library's bus calls
// (kGetApps, kGetApp, kGetAppStoreUrl, kGetManifest, kSetManifest and the
// three shell actions of the local API), listens to kInstallAppFinish
// ("applib"), scans the library folders, ends running games and writes the
// play-time record files.
//
//   auto* library = ProductLibrary::GetInstance();        // made once, in ClientCore::Init
//   library->SetLibraryFolders(&settings_folders);         // a ProductLibrary::LibraryFolders
//   auto ids = library->LoadInstalledApps();               // after login
//   if (auto app = library->GetApp(id, false)) ...
//
// Locking: `mutex_` guards `apps_` only. Platform requests, the install-state
// scan, process ends and bus posts run after it is released; a fetched record
// is inserted afterwards, so a lookup never waits for another's request.

#include "foundation/clock.h"
#include "foundation/message_bus.h"
#include "library/anti_addiction.h"
#include "library/app_information.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ProductLibrary {
 public:
  // App ids at or below this are not platform apps.
  static constexpr std::uint64_t kLastReservedAppId = 100000;
  // How long ShutdownApp and MinimizeAppWindows wait (times the time scale).
  static constexpr std::chrono::seconds kCloseDelay{3};

  // What the library needs of the components around it: one small interface
  // per part, given by pointer in `Parts`; each outlives the library. The
  // calls come from whichever thread asks the library (the local API's, a bus
  // worker, the logged-in thread), never under the library's locks.

  // The platform's app records.
  class Platform {
   public:
    virtual ~Platform() = default;
    // The platform's record of an app; null when it gave none.
    virtual std::shared_ptr<AppInformation> RequestApp(std::uint64_t appId) = 0;
    // The app's store page; "" when the platform gave none.
    virtual std::string RequestStoreUrl(std::uint64_t appId) = 0;
  };
  // The user settings' library folders.
  class LibraryFolders {
   public:
    virtual ~LibraryFolders() = default;
    // Each ends in "/"; empty ones are left out.
    virtual std::vector<std::string> Folders() const = 0;
  };
  // The statistics reports.
  class InstallReports {
   public:
    virtual ~InstallReports() = default;
    // Reports a finished install; returns at once or after the report.
    virtual void InstallSucceeded(std::uint64_t appId) = 0;
  };
  // The folder of the users' own data.
  class UserData {
   public:
    virtual ~UserData() = default;
    // Ends in "/".
    virtual std::string Folder() const = 0;
  };

  // Null: the part is not there. No library folders: nothing is scanned; no
  // install reports: a finished install is not reported; both say so in the
  // log. `platform` and `userData` have the process's own instead (the
  // platform's requests, Trel::get_user_data_folder).
  struct Parts {
    Platform* platform = nullptr;
    const LibraryFolders* folders = nullptr;  // SetLibraryFolders gives it later
    InstallReports* installReports = nullptr;  // SetInstallReports gives it later
    const UserData* userData = nullptr;
    // The play-time checker's clock; the steady clock when null.
    std::shared_ptr<Trel::clock> playTimeClock;
    // The play-time checker's parts; its games are this library when null.
    AntiAddictionChecker::Parts playTime;
  };

  // The process's library on the process's bus, made on first use.
  static ProductLibrary* GetInstance();

  // Registers the bus handlers and the "applib" listener on `bus`.
  ProductLibrary();  // no parts, on the process's bus
  explicit ProductLibrary(Parts parts, Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());
  // Wakes and joins the closing threads still waiting.
  ~ProductLibrary();
  ProductLibrary(const ProductLibrary&) = delete;
  ProductLibrary& operator=(const ProductLibrary&) = delete;

  // The parts wired after the library was made (null: none).
  void SetLibraryFolders(const LibraryFolders* folders);
  void SetInstallReports(InstallReports* reports);

  // The record of an app, null when there is none. Without force: the cached
  // one, else fetched and cached (never for ids up to 100000). With force:
  // fetched again; the new record shares the cached one's local state (install
  // folder, status, ...), so holders of the older record stay in step.
  std::shared_ptr<AppInformation> GetApp(std::uint64_t appId, bool force);
  // The cached record only; never asks the platform.
  std::shared_ptr<AppInformation> FindApp(std::uint64_t appId) const;
  // Caches the record under its id unless one is cached already; returns the
  // cached record either way (null for a null record).
  std::shared_ptr<AppInformation> AddIfAbsent(std::shared_ptr<AppInformation> app);

  // Scans the apps folder of every library folder: each manifest's app is
  // looked up (fetched when new), its install state refreshed and its id
  // returned, in scan order.
  std::vector<std::uint64_t> LoadInstalledApps();
  // The same walk over cached records only; the ids found installed.
  std::vector<std::uint64_t> GetInstalledAppIds();
  // Replaces the whole cache by the apps of a platform app-list reply
  // ("result"[]."apps"[]); the first record of an id wins.
  void ReplaceApps(const std::string& text);

  // The whole cache as one JSON object {"<id>":<app JSON>,...}, ascending ids.
  std::string GetAppsJson() const;
  // The manifest's JSON, written back (created with defaults when missing).
  std::string GetManifestJson(std::uint64_t appId);
  // Copies the four user settings of the JSON manifest into the app's own.
  std::string SetManifestJson(const std::string& json);
  std::string GetAppStoreUrl(std::uint64_t appId);

  // Ends every process named like the real-run program, then the launcher.
  void KillAppProcesses(std::uint64_t appId);
  // After kCloseDelay, on a thread of the library: the same / their windows minimised.
  void ShutdownApp(std::uint64_t appId);
  void MinimizeAppWindows(std::uint64_t appId);

  // Writes <user data>/antiaddiction/<ravoId>/<appId>.json = {"d":date,"t":minutes}
  // and then posts kAppPlayTimeRecorded (signed-in user, app, at least 1
  // minute). False, and nothing posted, when the file could not be written.
  // The play-time checker the library made and started.
  AntiAddictionChecker& PlayTimeChecker() { return *checker_; }

  bool WritePlayTimeRecord(std::uint64_t ravoId, std::uint64_t appId, const std::string& date, int minutes);

 private:
  void RegisterHandlers();
  void OnInstallAppFinish(std::uint64_t appId, const std::string& path);
  std::shared_ptr<AppInformation> Fetch(std::uint64_t appId);
  std::vector<std::string> AppsFolders();
  // Runs `work` on a closing thread after kCloseDelay unless the library ends first.
  void AfterCloseDelay(std::function<void()> work);

  Trel::bus::ravo_bus& bus_;

  mutable std::mutex partsMutex_;  // guards parts_; never held with mutex_
  Parts parts_;
  mutable std::atomic<bool> toldFolders_{false}, toldInstallReports_{false};

  mutable std::mutex mutex_;  // guards apps_ and fetching_ only
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> apps_;
  // Lookups of uncached apps whose platform request is under way: a second
  // caller waits for the first one's answer instead of asking again.
  std::map<std::uint64_t, std::shared_future<std::shared_ptr<AppInformation>>> fetching_;

  struct Closer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex closersMutex_;  // guards closers_ and stopping_
  std::condition_variable closersWake_;
  std::vector<Closer> closers_;  // finished ones are joined when the next one starts
  bool stopping_ = false;

  // The play-time checker's games: this library.
  class CheckerGames;
  std::unique_ptr<CheckerGames> checkerGames_;
  std::unique_ptr<AntiAddictionChecker> checker_;  // last: stopped before the rest goes
};
