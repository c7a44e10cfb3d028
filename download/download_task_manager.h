#pragma once
// DownloadTaskManager: every download task of the client core. It decides
// which task may download (one at a time, the others wait in creation order),
// starts and stops the kit downloads, polls them once a tick on its own
// sequence (the ticker's), hands finished downloads to the install pipeline
// (its install threads) and re-checks to the re-check queue, whose results
// are posted back to that sequence, keeps the task list in the task store
// and the per-day creation counts.
//
// Lock order: `taskMutex`, then the store's write lock (task_store.h), then
// the parts the manager is wired to. The install pipeline's thread lock and
// the ticker's stop lock are taken alone. Under `taskMutex` only the lists,
// the task records and in-process kit calls happen: platform requests, bus
// posts, store writes and file deletions run after it is released.
// The update queue (update_queue.h) keeps its list under `taskMutex` too;
// its inbox lock is taken alone.

#include "download/download_task_info.h"
#include "download/download_nodes.h"
#include "download/download_task_database.h"
#include "download/install_pipeline.h"
#include "download/recheck_queue.h"
#include "download/task_codes.h"
#include "download/task_store.h"
#include "download/task_ticker.h"
#include "download/update_queue.h"
#include "foundation/clock.h"
#include "foundation/message_bus.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class DownloadTaskManager : private download::InstallHost, private download::RecheckHost {
 public:
  // What the manager needs of the components above it comes through one
  // small interface per part (the settings' folders, the platform's package
  // requests, the game library's records, the installer, the recent
  // category, the download reports), wired by the client core; tests give
  // fakes. Each part outlives the manager's Shutdown(). A part left null is
  // not there: what needs it gets the empty answer its comment gives, and
  // the log names the missing part (once per manager).
  //
  //   DownloadTaskManager::Parts parts;
  //   parts.folders = &settings_folders;  // a DownloadTaskManager::Folders
  //   parts.platform = &package_requests; // a DownloadTaskManager::Platform
  //   manager.Init(parts);

  // The settings' folders; asked on bus handler threads, the worker and the
  // install threads. Null: no library folder and no temporary folder.
  class Folders {
   public:
    virtual ~Folders() = default;
    // The configured library folders.
    virtual std::vector<std::string> LibraryFolders() const = 0;
    // The temporary download folder, "" when none is set.
    virtual std::string TempDownloadPath() const = 0;
  };
  // The machine's disk, for tests to stand in for. Null: the user's data
  // folder and the free space the file system reports.
  class Disk {
   public:
    virtual ~Disk() = default;
    // Where tasks_v2.dat lives.
    virtual std::string DataFolder() const = 0;
    // Bytes available to the user in the folder.
    virtual std::uint64_t FreeBytes(const std::string& folder) const = 0;
  };
  // The platform's package requests; each waits for the platform (seconds),
  // on a bus handler thread, the worker or the caller of StartAfterLogin,
  // never under the task lock. Null: no package, no download control, no
  // versions, no published records.
  class Platform {
   public:
    virtual ~Platform() = default;
    // The package of an app (a named version when the text is not empty);
    // null when the platform gave none.
    virtual std::shared_ptr<PackageRecord> RequestPackage(std::uint64_t appId, const std::string& version) = 0;
    // Download control of an app: fills the nodes, false on failure.
    virtual bool RequestDownloadServers(DownloadNodes& nodes, std::uint64_t appId) = 0;
    // Versions of an app as package records (version names in `version`).
    virtual std::vector<std::shared_ptr<PackageRecord>> RequestVersions(std::uint64_t appId) = 0;
    // The packages published after a version of an app.
    virtual std::vector<std::shared_ptr<PackageRecord>> RequestPublishRecords(std::uint64_t appId,
                                                                               const std::string& version) = 0;
  };
  // The game library's records; asked on bus handler threads, the worker and
  // the install threads, never under the task lock. Null: no game is known
  // or installed.
  class GameRecords {
   public:
    virtual ~GameRecords() = default;
    // Whether the app has a record.
    virtual bool Known(std::uint64_t appId) const = 0;
    // Its folder name, "" when unknown.
    virtual std::string ProjectName(std::uint64_t appId) const = 0;
    // Its JSON for the user interface, "" when unknown.
    virtual std::string Json(std::uint64_t appId) const = 0;
    // The library root it is installed under, "" when it is not installed.
    virtual std::string LibraryRoot(std::uint64_t appId) const = 0;
    // The installed package of a game that may be updated (its manifest's
    // `version` and `packageId`), null otherwise.
    virtual std::shared_ptr<PackageRecord> InstalledPackage(std::uint64_t appId) const = 0;
    // Whether the game's program runs.
    virtual bool Running(std::uint64_t appId) const = 0;
  };
  // The game library's install records and the platform installer; called
  // on the install threads, the copy threads of a local install and the
  // worker. Null: every install fails.
  class Installer {
   public:
    virtual ~Installer() = default;
    // Marks a game installed in `folder` (its own folder inside the apps
    // folder) with the task's package, version and update behaviour, writes
    // its manifest; false when the library has no record of the game. A copy
    // from a local folder (`fromLocalFolder`) keeps the manifest's defaults of
    // such an install (no cloud storage, overlay on).
    virtual bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder) = 0;
    // Starts the platform installer of an installer package (the task's
    // setupExePath, under its download folder). 0: started, and `done` hears
    // the installer's result once, from another thread; any other result:
    // nothing started, `done` never runs.
    virtual int RunInstaller(const DownloadTaskInfo& task, std::function<void(int result)> done) = 0;
  };
  // The user's recent category; called with the task list locked (it must
  // not call the manager). Null: a new task's game is not added.
  class RecentApps {
   public:
    virtual ~RecentApps() = default;
    virtual void AddToRecent(std::uint64_t appId) = 0;
  };
  // The statistics report of a released download ("downlog"), sent on the
  // thread that releases it (the worker, a bus handler or Shutdown). Null:
  // no report.
  class Reports {
   public:
    virtual ~Reports() = default;
    virtual int ReportDownload(std::uint64_t appId, const DownloadInfoLog& log) = 0;
  };

  struct Parts {
    Trel::bus::ravo_bus* bus = nullptr;  // the process's bus when null
    const Folders* folders = nullptr;
    const Disk* disk = nullptr;
    Platform* platform = nullptr;
    const GameRecords* games = nullptr;
    Installer* installer = nullptr;
    RecentApps* recent = nullptr;
    Reports* reports = nullptr;
    std::string programName = "Ravo";  // the kit's session name
    std::string patchTool{};           // "" for "tvr" beside the program
    std::shared_ptr<Trel::clock> clock{};  // the machine's steady clock when null
  };

  static DownloadTaskManager& GetInstance();

  DownloadTaskManager();
  ~DownloadTaskManager();
  DownloadTaskManager(const DownloadTaskManager&) = delete;
  DownloadTaskManager& operator=(const DownloadTaskManager&) = delete;

  // Clears the libraries' update folders, starts the kit, registers the bus
  // handlers under "DManager" and loads the stored tasks.
  void Init(Parts parts);
  // After login: the general download settings, the restart of waiting
  // tasks (not the paused ones) and the worker.
  void StartAfterLogin(bool startWorker = true);
  void StartWorker();
  // Stops and joins the worker and install threads, saves, releases every
  // download and stops the kit. Nothing is touched afterwards. A running
  // unpack or copy is stopped, not waited for: its task comes back at the
  // next start, which installs it again.
  void Shutdown();
  // The installs Shutdown stopped; nothing was posted for them.
  std::vector<download::StoppedInstall> StoppedInstalls() { return installs_.Stopped(); }

  // One worker cycle (the worker calls it once a tick, or at once when the
  // kit says a download finished; tests call it).
  void RunWorkerCycle();

  // Lookup.
  DownloadTaskPtr FindTask(std::uint64_t appId);
  bool IsAppDownloading(std::uint64_t appId);
  // Work a quit would leave undone: a task of the download list in progress
  // (queued, paused, downloading, installing), or any update task.
  bool HasTaskInProgress();

  // Task control; results are the codes of the bus operations.
  int PrepareTask(std::int32_t type, const std::string& downloadFolder, const std::string& installFolder,
                  bool checkSpace, const DownloadTaskPtr& task);
  int StartTask(const DownloadTaskPtr& task, int startPaused, bool force, bool lockList);
  int RestartTask(const DownloadTaskPtr& task, int startPaused);
  void StartNextWaitingTask();
  // A finished task whose game is no longer installed (its folder deleted,
  // or its install failed) is dropped, its files kept: true when it was.
  // A new task of the game then downloads again instead of being answered
  // "already completed".
  bool ForgetIfUninstalled(const DownloadTaskPtr& task);
  // The game's download task leaves the list with what it downloaded; its
  // update or re-check task leaves too.
  void DeleteTask(std::uint64_t appId);
  void PauseTask(std::uint64_t appId);
  void ResumeTask(std::uint64_t appId);

  // Store.
  void SaveTasks() override;
  int GetCreateCount(std::uint64_t appId);
  void ResetDownloadCount();
  void ResetAppDownloadCount(std::uint64_t appId);
  void BanTask(std::uint64_t appId);

  // Bus operations.
  // Creates and starts the task; waits for the platform (package record,
  // torrent, download servers): the user interface learns from the reply
  // whether the platform knows the game and its torrent.
  std::string CreateTask(std::uint64_t appId, const std::string& libraryFolder, const std::string& version);
  std::string Redownload(std::uint64_t appId);
  std::string GetTasksJson();
  std::string GetAppStatusJson(std::uint64_t appId);
  std::string GetAppVersionsJson(std::uint64_t appId);
  void ClearAppDownloadFiles(std::uint64_t appId);
  std::string InstallAppFromLocal(std::uint64_t appId, const std::string& sourceFolder,
                                  const std::string& libraryFolder);
  void SetSpeedLimit(int uploadKB, int downloadKB);
  // Re-check of an installed game against its torrent (recheck_queue.h):
  // the result (status 7 intact, 8 pieces missing) is pushed with
  // kRecheckAppResult.
  int RecheckApp(std::uint64_t appId) { return recheck_.Recheck(appId); }
  int StartRecheck(const DownloadTaskPtr& task, bool lockList) { return recheck_.Start(task, !lockList); }
  std::string GetRecheckAppTaskJson(std::uint64_t appId);
  // The user-interface form of a task's stored JSON (pushes, re-check query).
  static std::string TaskReportJson(const DownloadTaskInfo& task);

  // Install of a finished download (install thread): loose files are
  // recorded where they lie, a 7z package is unpacked.
  void InstallAppOldPackageType(const DownloadTaskPtr& task);
  // An installer package: the platform's installer puts the game in place;
  // its result is the install's.
  void RunPackageInstaller(const DownloadTaskPtr& task);
  void InstallApp7zip(const DownloadTaskPtr& task);
  // Unpacks a finished 7z package again: the listed task when it is one, else
  // the package's first volume found in a library's download folder, which is
  // checked piece by piece before it is unpacked. A task code.
  int ReinstallApp(std::uint64_t appId);

  std::int32_t tickCount() const { return tickCount_; }

  // Updates, repair and patches: the update queue's (update_queue.h); the
  // manager's operations forward to it (manager_updates.cpp).
  std::string CheckAppUpdate(std::uint64_t appId);
  int UpdateApp(std::uint64_t appId);
  int StartPatchDownload(const DownloadTaskPtr& task);
  int StartPackageUpdate(const DownloadTaskPtr& task);
  int StartMissingFilesDownload(std::uint64_t appId, const std::string& version, const std::vector<std::string>& files);
  DownloadTaskPtr FindUpdateTask(std::uint64_t appId);
  void DeleteUpdateTask(std::uint64_t appId);
  int RepairApp(std::uint64_t appId);
  // A patch is applied or pieces are written into a game: quitting now
  // would leave it between two versions.
  bool IsUpdateBusy();
  void InstallAppPatch(const DownloadTaskPtr& task);
  void OnAppUpdateFinish(std::uint64_t appId, const std::string& result, const DownloadTaskPtr& task);

 private:
  void RegisterHandlers();
  // The checks of a creation that need no platform request: a code, or -1
  // when the creation may go on.
  int CheckCreation(std::uint64_t appId, const std::string& libraryFolder);
  void PollTasks(std::vector<DownloadTaskPtr>& finished);
  // A download that failed for good leaves the list (caller holds
  // taskMutex); the worker then logs its cause, releases it keeping what it
  // has, and pushes the failure.
  void FailDownloadLocked(const DownloadTaskPtr& task, std::string why);
  // Gives the task's next download a log of its failing sources, fed by the
  // kit's HTTP-error callback (caller holds taskMutex).
  static void WatchSourcesLocked(DownloadTaskInfo& task);
  // Why a download whose sources sent nothing fails, for the log.
  static std::string SourcelessReason(const DownloadTaskInfo& task);
  void ReportFailedDownloads();
  void StartWaitingIfIdle();
  void StartInstall(const DownloadTaskPtr& task);
  // What the installs ask of the manager (download::InstallHost).
  void InstallFinished(std::uint64_t appId, const std::string& folder, int code) override;
  int RunInstaller(const DownloadTaskInfo& task, std::function<void(int result)> done) override;
  bool GameKnown(std::uint64_t appId) const override;
  void DropTask(std::uint64_t appId) override;
  void InstallPatch(const DownloadTaskPtr& task) override;
  void InstallerDone() override;
  void PostResult(const std::function<void()>& result) override { ticker_.Post(result); }
  // What the re-check asks of the manager (download::RecheckHost, recheck.cpp).
  std::string LibraryRoot(std::uint64_t appId) const override { return AppLibraryRoot(appId); }
  std::shared_ptr<PackageRecord> LatestPackage(std::uint64_t appId) override { return RequestPackage(appId, ""); }
  std::string FreshTorrent(std::uint64_t appId, const std::string& url) override;
  void WithLists(bool locked, const std::function<void(Lists&)>& use) override;
  void Report(const DownloadTaskPtr& task) override;
  bool AddTaskToList(const DownloadTaskPtr& task);  // caller holds taskMutex
  // The list as the store keeps it (caller holds taskMutex); written after.
  download::TaskStore::Snapshot SnapshotLocked() { return store_.Take(tasks); }
  void WriteStore(const download::TaskStore::Snapshot& snapshot) { store_.Write(snapshot); }
  DownloadTaskPtr FindTaskLocked(std::uint64_t appId) const;
  // Another listed task whose kit download holds the task's torrent; null
  // when none or the task's torrent is not known yet (caller holds taskMutex).
  DownloadTaskPtr SameTorrentHolderLocked(const DownloadTaskInfo& task) const;
  // Ends a finished task's download (it only seeded its files) so that its
  // torrent can download into another folder; the release's statistics
  // report goes out after the lock (caller holds taskMutex).
  void ReleaseSeedLocked(DownloadTaskInfo& holder, std::uint64_t forApp);
  void SendDeferredReports();
  int ActiveDownloadsLocked() const;
  void ApplySpeedLimitLocked();
  void RefreshDownloadServers(std::uint64_t appId, const DownloadTaskPtr& task);
  void AddSourcesLocked(DownloadTaskInfo& task);
  DownloadTaskPtr FindUpdateTaskLocked(std::uint64_t appId) const;
  void RegisterUpdateHandlers();
  // One pass over the update tasks (worker): decided under the list's lock,
  // acted upon after it.
  void RunUpdateStep();
  // A patch job a killed process left: its changes finished or dropped.
  void TakeUpInterruptedPatch();
  // Abandons a running patch job and waits for its worker (Shutdown).
  void StopPatchJob();
  // What the update queue asks of the manager (download::UpdateHost).
  class UpdateLink;
  static std::unique_ptr<download::UpdateHost> MakeUpdateLink(DownloadTaskManager& manager);
  // The parts' answers, or their empty ones when a part is missing.
  enum class Part : unsigned { folders, platform, games, installer, recent, reports };
  // Logs, once per manager and part, that `skipped` happens because the
  // part is not wired; true when it is.
  bool Wired(const void* part, Part which, const char* skipped) const;
  std::vector<std::string> LibraryFolders() const;
  std::string TempDownloadPath() const;
  std::string DataFolder() const;
  std::uint64_t FreeBytes(const std::string& folder) const;
  std::uint64_t FreeMB(const std::string& folder) const;
  std::shared_ptr<PackageRecord> RequestPackage(std::uint64_t appId, const std::string& version);
  std::vector<std::shared_ptr<PackageRecord>> RequestPublishRecords(std::uint64_t appId, const std::string& version);
  bool AppKnown(std::uint64_t appId) const;
  std::string AppProjectName(std::uint64_t appId) const;
  std::string AppJson(std::uint64_t appId) const;
  std::string AppLibraryRoot(std::uint64_t appId) const;
  std::shared_ptr<PackageRecord> InstalledPackage(std::uint64_t appId) const;
  // Records the install through the installer; false with the reason in `why`.
  bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder,
                     std::string& why) override;
  std::string PickDownloadFolder() const;
  void ReleaseAll();

  Parts parts_;
  mutable std::atomic<unsigned> toldMissing_{0};  // one bit per Part
  Trel::bus::ravo_bus* bus_ = nullptr;

  const int maxActiveDownloads = 1;
  std::vector<DownloadTaskPtr> tasks;
  mutable std::mutex taskMutex;  // guards the lists, nodes, speeds and the records' plain fields
  DownloadNodes nodes;
  int maxDownloadSpeed = 0;   // KB/s, the platform's ceiling; 0: none
  int userDownloadLimit = 0;  // KB/s, the user's setting; 0: none
  int userUploadLimit = 0;
  std::int32_t tickCount_ = 1;

  struct FailedDownload {
    DownloadTaskPtr task;
    std::string why;
  };
  std::vector<FailedDownload> failedDownloads_;  // guarded by taskMutex
  // Statistics reports of downloads released under taskMutex, sent after it.
  std::vector<std::pair<std::function<int(const DownloadInfoLog&)>, DownloadInfoLog>> deferredReports_;
  download::TaskStore store_{[this] { return DataFolder(); }};  // its snapshots are taken under taskMutex
  download::InstallPipeline installs_{*this};  // its threads are joined by Shutdown
  std::mutex listenerMutex_;  // guards listenerOff_; never taken under the ticker's lock
  bool listenerOff_ = false;  // the kit's change listener is cleared for good (at shut-down)
  bool kitStarted_ = false;
  // The update tasks, the games done with today and the patch job, guarded
  // by taskMutex; its patch job is abandoned by Shutdown.
  std::unique_ptr<download::UpdateHost> updateLink_ = MakeUpdateLink(*this);
  download::UpdateQueue updates_{*updateLink_, taskMutex};
  // The worker: RunWorkerCycle once a tick on the manager's sequence, where
  // the install and re-check jobs post their results; its stop is the
  // manager's.
  download::TaskTicker ticker_{"download tasks", std::chrono::seconds(1)};
  // The re-checks; their results go to the ticker's sequence.
  download::RecheckQueue recheck_{*this, ticker_.Home()};  // last member: stopped first
};
