#include "download/download_task_manager.h"

#include "download/download_task_database.h"
#include "foundation/deployment.h"
#include "foundation/files.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/time_format.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr const char* kComponent = "download";
constexpr std::uint64_t kGeneralSettingsAppId = 10000095;
constexpr int kSourcesEveryTicks = 30;
constexpr int kDayTicks = 86400;
// A task whose start failed this often waits for the user's resume.
constexpr int kMaxStartFailures = 3;
// The statistics counter of the payload bytes received from every source.
constexpr int kReceivedBytesCounter = 3;

// What a missing part leaves undone, for the log.
constexpr const char* kNoFolders = "no library folder is known";
constexpr const char* kNoPlatform = "no package, download control or version is fetched";
constexpr const char* kNoGames = "no game is known or installed";

std::string with_slash(const std::string& folder) { return folder.empty() ? folder : Trel::with_backslash(folder); }

}  // namespace

DownloadTaskManager& DownloadTaskManager::GetInstance() {
  static DownloadTaskManager manager;
  return manager;
}

DownloadTaskManager::DownloadTaskManager() = default;

DownloadTaskManager::~DownloadTaskManager() { Shutdown(); }

void DownloadTaskManager::Init(Parts parts) {
  parts_ = std::move(parts);
  bus_ = parts_.bus ? parts_.bus : &Trel::bus::ravo_bus::instance();
  const auto folders = LibraryFolders();
  SetTaskCacheRoot(folders.empty() ? std::string() : folders.front());
  for (const auto& folder : folders) Trel::delete_folder(Trel::get_update_folder(folder));
  StartDownloadKit(parts_.programName);
  kitStarted_ = bt::current_kit() != nullptr;
  if (!kitStarted_) Trel::log::error(kComponent, "the download kit did not start; downloads cannot run");
  RegisterHandlers();

  auto stored = store_.Load();
  std::lock_guard lock(taskMutex);
  for (auto& task : stored) {
    if (FindTaskLocked(task->appId)) continue;
    tasks.push_back(std::move(task));
  }
  Trel::log::info(kComponent, "{} stored task(s) loaded", tasks.size());
}

void DownloadTaskManager::StartAfterLogin(bool startWorker) {
  TakeUpInterruptedPatch();
  RefreshDownloadServers(kGeneralSettingsAppId, nullptr);
  std::vector<DownloadTaskPtr> waiting;
  {
    std::lock_guard lock(taskMutex);
    for (const auto& task : tasks)
      if (task->status == taskWaiting && !task->paused) waiting.push_back(task);
  }
  for (const auto& task : waiting) RestartTask(task, 0);
  if (startWorker) StartWorker();
}

void DownloadTaskManager::StartWorker() {
  ticker_.Start([this] { RunWorkerCycle(); });
  // A finished download is installed without waiting for the rest of the
  // tick. The kit calls the listener under a lock of its own; the wake only
  // takes the ticker's lock, briefly.
  std::lock_guard lock(listenerMutex_);
  if (listenerOff_ || !kitStarted_) return;
  if (auto kit = bt::current_kit()) kit->SetChangeListener([this] { ticker_.Wake(); });
}

void DownloadTaskManager::RunWorkerCycle() {
  {
    std::lock_guard lock(taskMutex);
    if (tickCount_ % kDayTicks == 0) updates_.ForgetCheckedAppsLocked();
    ++tickCount_;
  }
  std::vector<DownloadTaskPtr> finished;
  PollTasks(finished);
  recheck_.Step();
  RunUpdateStep();
  for (const auto& task : finished) StartInstall(task);
  ReportFailedDownloads();
  SendDeferredReports();
  installs_.Reap(false);
  StartWaitingIfIdle();
  bool save = false;
  {
    std::lock_guard lock(taskMutex);
    save = download::TaskStore::SaveDue(tickCount_);
  }
  if (save) SaveTasks();
}

void DownloadTaskManager::PollTasks(std::vector<DownloadTaskPtr>& finished) {
  const auto now = (parts_.clock ? parts_.clock : Trel::steady_clock())->now();
  std::lock_guard lock(taskMutex);
  for (auto it = tasks.begin(); it != tasks.end();) {
    const DownloadTaskPtr& task = *it;
    if (!task) {
      ++it;
      continue;
    }
    task->Update();
    const int status = task->status;
    if (!task->IsStarted() || status == taskCompleted || status == taskInstalling ||
        status == taskSaveDateDownloading) {
      ++it;
      continue;
    }
    const int state = task->CheckState(false);
    if (state == kCheckCompleted) {
      // Installing until the install thread says otherwise: a store written
      // meanwhile keeps the task, so a kill before the game is whole brings
      // it back.
      task->status = taskInstalling;
      task->completedTime = Trel::format_time("%Y-%m-%d %H:%M:%S", std::time(nullptr));
      finished.push_back(task);
    } else if (state == kCheckFailedForGood) {
      std::string why = task->lastError;
      if (why.empty())
        if (auto kit = bt::current_kit()) why = kit->GetLastError(task->kitHandle);
      failedDownloads_.push_back({task, why.empty() ? std::string("the download kit reports an error") : why});
      it = tasks.erase(it);
      continue;
    } else {
      const bool receiving = status == taskDownloading && !task->paused &&
                             static_cast<bt::KitState>(task->downloadLog.state) == bt::KitState::Downloading;
      if (task->sourceWatch.Starved(now, task->downloadLog.counters[kReceivedBytesCounter], receiving)) {
        failedDownloads_.push_back({task, SourcelessReason(*task)});
        it = tasks.erase(it);
        continue;
      }
      if (tickCount_ % kSourcesEveryTicks == 0) AddSourcesLocked(*task);
      if (download::TaskStore::SaveDue(tickCount_) && task->IsStarted()) {
        if (auto kit = bt::current_kit()) kit->SaveStatusFile(task->kitHandle);
      }
    }
    ++it;
  }
}

void DownloadTaskManager::WatchSourcesLocked(DownloadTaskInfo& task) {
  auto failures = std::make_shared<download::SourceFailures>(task.appId);
  task.sourceFailures = failures;
  task.errorReportCallback = [failures](int, const char*, const char* url, const char* message,
                                        const char* response) {
    failures->Report(url ? url : "", response ? response : "", message ? message : "");
  };
}

std::string DownloadTaskManager::SourcelessReason(const DownloadTaskInfo& task) {
  std::string why = fmt::format("no source has sent any data for {:g} s",
                                static_cast<double>(download::SourceWatch::Limit().count()) / 1000);
  if (const std::string latest = task.sourceFailures ? task.sourceFailures->Latest() : ""; !latest.empty())
    why += " (the last failing source: " + latest + ")";
  // A kit error before the silence (a disk that refuses the writes) is the
  // likelier cause: it comes first.
  std::string error = task.lastError;
  if (error.empty() && task.errorResumes > 0)
    if (auto kit = bt::current_kit()) error = kit->GetLastError(task.kitHandle);
  if (!error.empty()) why = error + "; then " + why;
  return why;
}

void DownloadTaskManager::FailDownloadLocked(const DownloadTaskPtr& task, std::string why) {
  std::erase(tasks, task);
  failedDownloads_.push_back({task, std::move(why)});
}

// Told to the user interface as a failed install: the game is not there,
// and the task has gone from the lists.
void DownloadTaskManager::ReportFailedDownloads() {
  std::vector<FailedDownload> failed;
  {
    std::lock_guard lock(taskMutex);
    failed.swap(failedDownloads_);
  }
  for (const auto& [task, why] : failed) {
    Trel::log::error(kComponent, "the download of app {} failed: {}; it is removed", task->appId, why);
    // What it has stays on disk with its status: a new task goes on from it.
    if (task->IsStarted()) task->Release(kReleaseSaveStatus);
    Trel::bus::post<kInstallAppFinish>(*bus_, static_cast<unsigned long long>(task->appId), task->installToFolder,
                                       InstallFailureCode(task->type));
  }
  if (!failed.empty()) SaveTasks();
}

// The queue moves on whenever nothing downloads or installs: after an
// install, a failed install, a failed start or a deletion alike.
void DownloadTaskManager::StartWaitingIfIdle() {
  if (installs_.Busy()) return;
  StartNextWaitingTask();
}

void DownloadTaskManager::StartNextWaitingTask() {
  DownloadTaskPtr next;
  {
    std::lock_guard lock(taskMutex);
    for (const auto& task : tasks) {
      const int s = task->status;
      if (s == taskDownloading || s == taskInstalling || s == taskSaveDateDownloading) return;
    }
    for (const auto& task : tasks) {
      if (task->status != taskWaiting || task->paused || task->startFailures >= kMaxStartFailures) continue;
      if (task->type == kTaskRecheck) return;
      // Held back by a live task of the same package; the ones behind may go.
      if (!task->IsStarted()) {
        if (auto holder = SameTorrentHolderLocked(*task); holder && holder->status != taskCompleted) continue;
      }
      next = task;
      break;
    }
  }
  if (!next) return;
  // A task restored from the store has no kit download yet: it is prepared
  // again (torrent, seeds) before it starts.
  if (next->IsStarted()) {
    std::lock_guard lock(taskMutex);
    StartTask(next, 0, true, false);
  } else {
    RestartTask(next, 0);
  }
}

void DownloadTaskManager::StartInstall(const DownloadTaskPtr& task) { installs_.Start(task); }

void DownloadTaskManager::InstallAppOldPackageType(const DownloadTaskPtr& task) { installs_.InstallLooseFiles(task); }

void DownloadTaskManager::RunPackageInstaller(const DownloadTaskPtr& task) { installs_.RunPackageInstaller(task); }

void DownloadTaskManager::InstallApp7zip(const DownloadTaskPtr& task) { installs_.Install7z(task); }

// What the installs ask of the manager.
void DownloadTaskManager::InstallFinished(std::uint64_t appId, const std::string& folder, int code) {
  Trel::bus::post<kInstallAppFinish>(*bus_, static_cast<unsigned long long>(appId), folder, code);
}

int DownloadTaskManager::RunInstaller(const DownloadTaskInfo& task, std::function<void(int result)> done) {
  if (!Wired(parts_.installer, Part::installer, "installer packages do not run")) return kInstallerNotStarted;
  return parts_.installer->RunInstaller(task, std::move(done));
}

bool DownloadTaskManager::GameKnown(std::uint64_t appId) const { return !parts_.games || parts_.games->Known(appId); }

void DownloadTaskManager::DropTask(std::uint64_t appId) { DeleteTask(appId); }

void DownloadTaskManager::InstallPatch(const DownloadTaskPtr& task) { InstallAppPatch(task); }

void DownloadTaskManager::InstallerDone() { StartWaitingIfIdle(); }

DownloadTaskPtr DownloadTaskManager::FindTaskLocked(std::uint64_t appId) const {
  for (const auto& task : tasks)
    if (task && task->appId == appId) return task;
  return nullptr;
}

DownloadTaskPtr DownloadTaskManager::FindTask(std::uint64_t appId) {
  std::lock_guard lock(taskMutex);
  return FindTaskLocked(appId);
}

bool DownloadTaskManager::IsAppDownloading(std::uint64_t appId) {
  std::lock_guard lock(taskMutex);
  auto task = FindTaskLocked(appId);
  if (task && IsTaskInProgress(*task)) return true;
  return updates_.FindLocked(appId) != nullptr;
}

bool DownloadTaskManager::HasTaskInProgress() {
  std::lock_guard lock(taskMutex);
  if (!updates_.ListLocked().empty()) return true;
  return std::any_of(tasks.begin(), tasks.end(), [](const auto& t) { return t && IsTaskInProgress(*t); });
}

int DownloadTaskManager::ActiveDownloadsLocked() const {
  return static_cast<int>(std::count_if(tasks.begin(), tasks.end(),
                                        [](const auto& t) { return t && t->status == taskDownloading; }));
}

bool DownloadTaskManager::Wired(const void* part, Part which, const char* skipped) const {
  if (part) return true;
  static constexpr const char* kNames[] = {"folders", "platform", "game records", "installer", "recent apps",
                                           "download reports"};
  const unsigned bit = 1u << static_cast<unsigned>(which);
  if ((toldMissing_.fetch_or(bit) & bit) == 0)
    Trel::log::warning(kComponent, "no {} part is wired: {}", kNames[static_cast<unsigned>(which)], skipped);
  return false;
}

std::vector<std::string> DownloadTaskManager::LibraryFolders() const {
  if (!Wired(parts_.folders, Part::folders, kNoFolders)) return {};
  return parts_.folders->LibraryFolders();
}

std::string DownloadTaskManager::TempDownloadPath() const {
  return Wired(parts_.folders, Part::folders, kNoFolders) ? parts_.folders->TempDownloadPath()
                                                                            : std::string();
}

std::string DownloadTaskManager::DataFolder() const {
  return parts_.disk ? parts_.disk->DataFolder() : Trel::get_user_data_folder();
}

std::uint64_t DownloadTaskManager::FreeBytes(const std::string& folder) const {
  return parts_.disk ? parts_.disk->FreeBytes(folder) : Trel::get_disk_free_space(folder);
}

std::uint64_t DownloadTaskManager::FreeMB(const std::string& folder) const { return FreeBytes(folder) / 1024 / 1024; }

std::shared_ptr<PackageRecord> DownloadTaskManager::RequestPackage(std::uint64_t appId, const std::string& version) {
  if (!Wired(parts_.platform, Part::platform, kNoPlatform)) return nullptr;
  return parts_.platform->RequestPackage(appId, version);
}

std::vector<std::shared_ptr<PackageRecord>> DownloadTaskManager::RequestPublishRecords(std::uint64_t appId,
                                                                                      const std::string& version) {
  if (!Wired(parts_.platform, Part::platform, kNoPlatform)) return {};
  return parts_.platform->RequestPublishRecords(appId, version);
}

bool DownloadTaskManager::AppKnown(std::uint64_t appId) const {
  return Wired(parts_.games, Part::games, kNoGames) && parts_.games->Known(appId);
}

std::string DownloadTaskManager::AppProjectName(std::uint64_t appId) const {
  return Wired(parts_.games, Part::games, kNoGames) ? parts_.games->ProjectName(appId) : std::string();
}

std::string DownloadTaskManager::AppJson(std::uint64_t appId) const {
  return Wired(parts_.games, Part::games, kNoGames) ? parts_.games->Json(appId) : std::string();
}

std::string DownloadTaskManager::AppLibraryRoot(std::uint64_t appId) const {
  return Wired(parts_.games, Part::games, kNoGames) ? parts_.games->LibraryRoot(appId) : std::string();
}

std::shared_ptr<PackageRecord> DownloadTaskManager::InstalledPackage(std::uint64_t appId) const {
  return Wired(parts_.games, Part::games, kNoGames) ? parts_.games->InstalledPackage(appId) : nullptr;
}

bool DownloadTaskManager::RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder,
                                        std::string& why) {
  if (!Wired(parts_.installer, Part::installer, "installs fail")) {
    why = "no installer part is wired";
    return false;
  }
  if (parts_.installer->RecordInstall(task, folder, fromLocalFolder)) return true;
  why = "the library has no record of the game";
  return false;
}

int DownloadTaskManager::PrepareTask(std::int32_t type, const std::string& downloadFolder,
                                     const std::string& installFolder, bool checkSpace, const DownloadTaskPtr& task) {
  using namespace task_code;
  if (!task) return kUnknown;
  // An existing task decides first: a second kit download of the same files
  // must never start beside it.
  const DownloadTaskPtr existing = FindTask(task->appId);
  if (existing && existing != task) {
    if (existing->status == taskCompleted) return kCompleted;
    if (existing->IsStarted()) return kRunning;
  }
  // A listed task is read under the lock by the worker and the task lists:
  // its fields change only under it; the torrent is fetched without it.
  const std::string install = with_slash(installFolder);
  const std::string download = with_slash(downloadFolder);
  std::string url;
  std::uint64_t package = 0, installMB = 0;
  {
    std::lock_guard lock(taskMutex);
    task->type = type;
    task->startTime = NowTicks();
    task->installToFolder = install;
    task->downloadToFolder = download;
    url = task->downloadTorrentURL;
    package = static_cast<std::uint64_t>(std::max(0, static_cast<int>(task->packageSizeMB)));
    installMB = static_cast<std::uint64_t>(std::max(0, static_cast<int>(task->installDiskSpaceMB)));
  }
  if (GetTaskStatusFilePath(task->appId).empty()) return kNoStatusFolder;
  const std::string torrent = FetchTorrent(task->appId, url);
  if (torrent.empty()) return kNoTorrent;
  {
    std::lock_guard lock(taskMutex);
    task->torrentFilePath = torrent;
  }
  if (checkSpace) {
    if (download == install) {
      if (FreeMB(download) < package + installMB) return kNoDownloadSpace;
    } else {
      if (FreeMB(download) < package) return kNoDownloadSpace;
      if (FreeMB(install) < installMB) return kNoInstallSpace;
    }
  }
  if (existing) return kDone;

  RefreshDownloadServers(task->appId, task);
  return kDone;
}

int DownloadTaskManager::StartTask(const DownloadTaskPtr& task, int startPaused, bool force, bool lockList) {
  using namespace task_code;
  if (!task) return kUnknown;
  std::unique_lock<std::mutex> lock(taskMutex, std::defer_lock);
  if (lockList) lock.lock();
  if (!force && ActiveDownloadsLocked() >= maxActiveDownloads) {
    task->status = taskWaiting;
    AddTaskToList(task);
    return kDone;
  }
  if (task->status == taskWaiting) SetSeedServers(*task, nodes.GetServerSet());
  if (!task->IsStarted()) {
    if (auto kit = bt::current_kit()) {
      std::string why;
      auto contents = kit->OpenTorrent(task->torrentFilePath, &why);
      if (!contents) {
        // A torrent the kit refuses (its paths leave the game folder, or it
        // is no torrent) stays refused: the task fails, and the one line
        // that says so names why.
        std::error_code ec;
        fs::remove(task->torrentFilePath, ec);
        FailDownloadLocked(task, "its torrent " + task->torrentFilePath + " is refused: " + why);
        return kStartFailed;
      }
      task->torrentHash = contents->infoHash;
    }
    // The same package in another task (another app id, an earlier task of
    // the game): a finished one only seeds and lets go; a live one keeps its
    // download, and this task waits until it ends or goes.
    if (auto holder = SameTorrentHolderLocked(*task)) {
      if (holder->status == taskCompleted) {
        ReleaseSeedLocked(*holder, task->appId);
      } else {
        Trel::log::info(kComponent, "app {} waits: app {} downloads the same package into {}", task->appId,
                        holder->appId, holder->downloadToFolder);
        task->status = taskWaiting;
        AddTaskToList(task);
        return kDone;
      }
    }
  }
  task->status = taskDownloading;
  task->paused = false;
  if (!task->IsStarted()) {
    task->sourcePath = task->torrentFilePath;
    task->startPaused = startPaused;
    const std::string statusFile = GetTaskStatusFilePath(task->appId);
    WatchSourcesLocked(*task);
    if (!task->Start(task->downloadToFolder.c_str(), statusFile.c_str(), task->projectName.c_str())) {
      std::error_code ec;
      fs::remove(task->torrentFilePath, ec);
      // A listed task must not stay "downloading" with no download: it
      // waits, and the queue moves on to the next one.
      task->status = taskWaiting;
      ++task->startFailures;
      Trel::log::warning(kComponent, "the download of app {} could not be started", task->appId);
      return kStartFailed;
    }
  }
  task->startFailures = 0;
  AddSourcesLocked(*task);
  task->Resume();
  task->status = taskDownloading;
  if (Wired(parts_.reports, Part::reports, "released downloads are not reported")) {
    task->releaseLogCallback = [reports = parts_.reports, appId = task->appId](const DownloadInfoLog& log) {
      return reports->ReportDownload(appId, log);
    };
  }
  AddTaskToList(task);
  return kDone;
}

DownloadTaskPtr DownloadTaskManager::SameTorrentHolderLocked(const DownloadTaskInfo& task) const {
  if (task.torrentHash.empty()) return nullptr;
  for (const auto& other : tasks)
    if (other && other.get() != &task && other->IsStarted() && other->torrentHash == task.torrentHash) return other;
  return nullptr;
}

void DownloadTaskManager::ReleaseSeedLocked(DownloadTaskInfo& holder, std::uint64_t forApp) {
  Trel::log::info(kComponent, "app {}: its finished download stops seeding {} for app {} of the same package",
                  holder.appId, holder.downloadToFolder, forApp);
  auto report = std::exchange(holder.releaseLogCallback, nullptr);
  holder.Release(kReleaseDropStatus);  // the files are the game's: kept
  if (report) deferredReports_.emplace_back(std::move(report), holder.downloadLog);
}

void DownloadTaskManager::SendDeferredReports() {
  decltype(deferredReports_) reports;
  {
    std::lock_guard lock(taskMutex);
    reports.swap(deferredReports_);
  }
  for (const auto& [report, log] : reports) report(log);
}

bool DownloadTaskManager::ForgetIfUninstalled(const DownloadTaskPtr& task) {
  if (!task || task->status != taskCompleted || !AppLibraryRoot(task->appId).empty()) return false;
  Trel::log::info(kComponent, "app {}: its finished task is dropped: the game is not installed any more", task->appId);
  DeleteTask(task->appId);
  return true;
}

bool DownloadTaskManager::AddTaskToList(const DownloadTaskPtr& task) {
  if (FindTaskLocked(task->appId)) return false;
  tasks.push_back(task);
  // The count and the save belong to the list change; both are short local
  // writes (see the store's benchmark).
  store_.CountCreate(task->appId);
  if (Wired(parts_.recent, Part::recent, "new tasks' games are not added to the recent category"))
    parts_.recent->AddToRecent(task->appId);
  WriteStore(SnapshotLocked());
  return true;
}

void DownloadTaskManager::SaveTasks() {
  download::TaskStore::Snapshot snapshot;
  {
    std::lock_guard lock(taskMutex);
    snapshot = SnapshotLocked();
  }
  WriteStore(snapshot);
}

int DownloadTaskManager::RestartTask(const DownloadTaskPtr& task, int startPaused) {
  const int code = PrepareTask(task->type, task->downloadToFolder, task->installToFolder, true, task);
  if (code != task_code::kDone) {
    std::lock_guard lock(taskMutex);
    ++task->startFailures;
    Trel::log::warning(kComponent, "app {} could not be prepared again (code {})", task->appId, code);
    return code;
  }
  return StartTask(task, startPaused, false, true);
}

void DownloadTaskManager::DeleteTask(std::uint64_t appId) {
  DownloadTaskPtr removed;
  download::TaskStore::Snapshot snapshot;
  {
    std::lock_guard lock(taskMutex);
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t && t->appId == appId; });
    if (it != tasks.end()) {
      removed = *it;
      tasks.erase(it);
      snapshot = SnapshotLocked();
    }
  }
  if (removed) {
    WriteStore(snapshot);
    // The kit release reports statistics and deletes files: outside the lock.
    DeleteFiles(*removed);
  }
  // The game's update or re-check task goes with it.
  updates_.Delete(appId);
}

void DownloadTaskManager::PauseTask(std::uint64_t appId) {
  download::TaskStore::Snapshot snapshot;
  {
    std::lock_guard lock(taskMutex);
    auto task = FindTaskLocked(appId);
    if (!task || !IsTaskInProgress(*task) || task->status == taskInstalling) return;
    if (task->IsStarted()) task->Pause();
    task->status = taskWaiting;
    task->paused = true;
    snapshot = SnapshotLocked();
  }
  WriteStore(snapshot);  // a pause holds across a restart
}

void DownloadTaskManager::ResumeTask(std::uint64_t appId) {
  DownloadTaskPtr task;
  {
    std::lock_guard lock(taskMutex);
    task = FindTaskLocked(appId);
    if (!task || task->status != taskWaiting) return;
    // The user wants it again: it takes its place in the queue even when
    // another download keeps it waiting now.
    task->paused = false;
    task->startFailures = 0;
    if (ActiveDownloadsLocked() > 0) return;
    if (task->IsStarted()) {
      task->Resume();
      task->status = taskDownloading;
      return;
    }
  }
  RestartTask(task, 0);
}

int DownloadTaskManager::GetCreateCount(std::uint64_t appId) { return store_.CreateCount(appId); }

void DownloadTaskManager::ResetDownloadCount() { store_.ResetCounts(); }

void DownloadTaskManager::ResetAppDownloadCount(std::uint64_t appId) { store_.ResetCount(appId); }

void DownloadTaskManager::BanTask(std::uint64_t appId) { store_.Ban(appId); }

void DownloadTaskManager::SetSpeedLimit(int uploadKB, int downloadKB) {
  std::lock_guard lock(taskMutex);
  userUploadLimit = std::max(0, uploadKB);
  userDownloadLimit = std::max(0, downloadKB);
  ApplySpeedLimitLocked();
}

// The user's limit holds under the platform's ceiling; 0 means "none" on
// either side.
void DownloadTaskManager::ApplySpeedLimitLocked() {
  int limit = maxDownloadSpeed;
  if (userDownloadLimit > 0 && (limit <= 0 || userDownloadLimit < limit)) limit = userDownloadLimit;
  auto kit = bt::current_kit();
  if (!kit) return;
  auto bytes = [](int kb) { return static_cast<int>(std::min<std::int64_t>(std::int64_t{kb} * 1024, INT32_MAX)); };
  kit->SetDownloadSpeedLimit(bytes(limit));
  kit->SetUploadSpeedLimit(bytes(userUploadLimit));
}

void DownloadTaskManager::AddSourcesLocked(DownloadTaskInfo& task) { AddSources(nodes, task, SeedTargetOf(task)); }

// The platform's download control for one app, fetched without the task
// lock (it may take seconds) and applied under it.
void DownloadTaskManager::RefreshDownloadServers(std::uint64_t appId, const DownloadTaskPtr& task) {
  DownloadNodes fresh;
  {
    std::lock_guard lock(taskMutex);
    fresh = nodes;
  }
  const bool got = Wired(parts_.platform, Part::platform, kNoPlatform) &&
                   parts_.platform->RequestDownloadServers(fresh, appId);
  std::lock_guard lock(taskMutex);
  if (got) {
    nodes = std::move(fresh);
    maxDownloadSpeed = nodes.maxDownloadSpeed;
    ApplySpeedLimitLocked();
  }
  if (task) SetSeedServers(*task, nodes.GetServerSet());
}

std::string DownloadTaskManager::PickDownloadFolder() const {
  std::string best;
  std::uint64_t most = 0;
  for (const auto& folder : LibraryFolders()) {
    const std::uint64_t free = FreeBytes(folder);
    if (free > most) {
      most = free;
      best = folder;
    }
  }
  return best.empty() ? std::string() : Trel::get_download_folder(best);
}

void DownloadTaskManager::Shutdown() {
  if (!ticker_.Stop()) return;
  recheck_.Stop();
  {
    std::lock_guard lock(listenerMutex_);
    listenerOff_ = true;
    if (kitStarted_)
      if (auto kit = bt::current_kit()) kit->SetChangeListener({});
  }
  // A running unpack or copy ends now rather than when it is done (a large
  // game takes minutes); its task is saved below as still installing.
  installs_.Stop();
  installs_.Reap(true);
  StopPatchJob();
  installs_.JoinCopies();
  if (!bus_) return;  // never initialised
  Trel::log::info(kComponent, "stopping: saving the tasks and releasing the downloads");
  SaveTasks();
  ReleaseAll();
  SendDeferredReports();
  if (kitStarted_) {
    if (auto kit = bt::current_kit()) kit->Shutdown();
  }
  kitStarted_ = false;
  Trel::log::info(kComponent, "stopped");
}

void DownloadTaskManager::ReleaseAll() {
  std::vector<DownloadTaskPtr> running;
  {
    std::lock_guard lock(taskMutex);
    for (const auto& task : tasks)
      if (task && task->IsStarted()) running.push_back(task);
  }
  // Release writes each status file; a download left in status 2 comes back
  // as waiting at the next start and goes on from its pieces.
  for (const auto& task : running) {
    task->CheckState(false);
    task->Release(kReleaseQuitting);
  }
}
