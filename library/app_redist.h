#pragma once
// Runtime prerequisites of a game (the platform's "environments": DirectX and
// other runtimes) and AppRedistManager, which downloads and runs the ones a
// game still lacks on a worker thread of its own and reports its progress.
//
// Packages are fetched with the HTTP/FTP downloader into
// "<first library>/enviromnent/status/", and a download runs only after its
// MD5 matched the platform's (case-insensitively); it is then moved to
// "<first library>/enviromnent/<fileName>". Packages run from an argument
// vector through the process layer, never a shell: an ".msi" through the
// client folder's MsiExec ("/qb" "/i" <path>), the DirectX package's self-
// extractor ("/Q" "/T:<folder>") and then DXSETUP, any other package directly
// with its parameters split by the Windows rules. A package that cannot be
// fetched, fails its digest, cannot start or exits with a failure ends the
// task with "downloadError": nothing after a failure reads "allCompleted".
//
// On Linux nothing writes the Windows uninstall entries IsRedistInstalled
// reads, so packages stay listed unless a deployment registers them; a
// Windows package starts only where binfmt_misc hands it to a runner.

#include "download/downloader.h"
#include "foundation/sequence.h"
#include "webapi/client_request.h"
#include "webapi/platform_records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using RedistMap = std::map<std::uint64_t, std::shared_ptr<AppRedist>>;

enum RedistStatus : std::int32_t {
  kRedistLibraryFolderMissing = 0,  // "libraryDirctoryNotFoundError"
  kRedistDownloadError = 1,         // "downloadError": any failed package
  kRedistHashChecking = 2,          // "hashChecking"
  kRedistDownloading = 3,           // "downloading"
  kRedistInstalling = 4,            // "installing"
  kRedistInstallCompleted = 5,      // "installCompleted": one package done
  kRedistAllCompleted = 6,          // "allCompleted"
};
const char* RedistStatusWord(std::int32_t status);

inline constexpr char kDirectXPackage[] = "directx_Jun2010_redist.exe";
inline constexpr char kEnvironmentFolder[] = "enviromnent/";  // spelled so: folders of earlier installs

// False for the DirectX package; otherwise whether one of its guids has an
// "UninstallString" in the key store.
bool IsRedistInstalled(const AppRedist& redist);

// [{"id":..,"name":<percent-encoded>,"downloadDiskSpace":..},...] of the packages given.
std::string RedistListJson(const std::vector<std::shared_ptr<AppRedist>>& redists);

// The packages of the list that are not installed, in ascending id order.
std::vector<std::shared_ptr<AppRedist>> MissingRedists(const RedistMap& redists);

// What a prerequisite task needs of the components around it: one small
// interface per part, given by pointer; each outlives the task's manager.
struct RedistEnvironment {
  // The platform's prerequisite lists. Called on the thread that collects the
  // missing packages (the local API's).
  class Platform {
   public:
    virtual ~Platform() = default;
    // Fills `redists` with the game's packages; anything but Success when
    // the platform gave no list (nothing is then taken as missing).
    virtual ClientRequest::ResponseResult RequestEnvironments(std::uint64_t appId, RedistMap& redists) = 0;
  };
  // The package downloads. Called on the task's worker thread.
  class Downloads {
   public:
    virtual ~Downloads() = default;
    // A fresh downloader for one package; null when none can be made (the
    // package then fails).
    virtual std::shared_ptr<IDownloader> MakeDownloader() = 0;
  };

  std::string folder;        // "<first library>/enviromnent/"; "" without a library folder
  std::string clientFolder;  // holds MsiExec; "": the program's folder
  // Null: the part is not there, and the log names it. No platform: nothing
  // is missing; no downloads: a package that is not on disk yet fails.
  Platform* platform = nullptr;
  Downloads* downloads = nullptr;
  std::chrono::milliseconds tick{1000};            // how often a download is looked at
  std::chrono::milliseconds installLimit{std::chrono::hours(1)};  // longest wait for one package program
  std::function<void(std::int32_t status)> onStatus;  // each status as it is set (tests, logs)
};

// Runs one package: 0 ran and succeeded, 1 package file missing, 3 could not
// start or failed. `stop` ends the wait (the program is left to finish).
int InstallRedist(const AppRedist& redist, const RedistEnvironment& env, const std::atomic<bool>& stop);

class AppRedistManager {
 public:
  AppRedistManager(std::uint64_t appId, RedistEnvironment env);
  // Stops the task and waits for it; a running download is dropped with its
  // files, a running package program is left to finish.
  ~AppRedistManager();
  AppRedistManager(const AppRedistManager&) = delete;
  AppRedistManager& operator=(const AppRedistManager&) = delete;

  // Asks the platform for the game's packages; the missing ones are done by
  // Start. Without an answer nothing is missing. True when nothing is missing.
  bool CollectMissing();
  // Starts the task on its sequence (once).
  void Start();
  // Asks the task to stop; returns at once.
  void Stop();
  std::vector<std::shared_ptr<AppRedist>> GetMissing() const;
  // {"id","percent","status","index"[,"name","downloadDiskSpace"]}
  std::string GetProgressJson() const;
  std::int32_t Status() const { return status_.load(); }
  // Started, and its task has come to an end (all done, or a failure).
  bool Finished() const;

 private:
  void Run();
  bool Handle(const std::shared_ptr<AppRedist>& p);
  bool Download(const std::shared_ptr<AppRedist>& p, const std::string& path);
  void SetStatus(std::int32_t status);

  const std::uint64_t appId_;
  const RedistEnvironment env_;
  std::atomic<std::int32_t> status_{kRedistLibraryFolderMissing};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> currentId_{0};
  std::atomic<float> percent_{0};
  std::atomic<std::int32_t> index_{0};

  mutable std::mutex mutex_;  // guards the members below
  std::vector<std::shared_ptr<AppRedist>> missing_;
  std::shared_ptr<AppRedist> current_;
  std::shared_ptr<IDownloader> downloader_;
  bool collected_ = false;
  bool started_ = false;

  // Runs the task: the packages one after another. Last member: stopped first.
  Trel::sequence sequence_{"redist"};
};
