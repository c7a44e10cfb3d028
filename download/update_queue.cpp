// The update queue: the update check, the start of a patch, full-package or
// missing-files download, the repair of a re-checked game and the
// per-second update step. The patch's unpack and job are in
// install_patch.cpp.

#include "download/update_queue.h"

#include "download/bit_torrent_downloader.h"
#include "download/patch_job.h"
#include "download/task_codes.h"
#include "download/task_store.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/ravo_message.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;
namespace bus = Trel::bus;

namespace download {
namespace {

constexpr const char* kComponent = "update";
// Poll adds sources only when the tick is a multiple of this value, so at ticks 0, 30 and 60 but
// not at tick 31.
constexpr int kSourcesEveryTicks = 30;

// A finished re-check waits for the user's repair; it blocks no update.
bool IsFinishedRecheck(const DownloadTaskInfo& task) {
  return task.type == kTaskRecheck &&
         (task.status == taskAppCheckingFilesFinish || task.status == taskAppCheckingFilesFinishHasLostFiles);
}

// The game's own folder below `folder`: the platform's project name must be
// one plain folder name.
std::optional<std::string> GameFolderIn(const std::string& folder, const std::string& project) {
  // The name must be a single plain folder name: "", ".", "..", "a/b" and "a\b" are all refused,
  // so the game folder is always one level directly below `folder`.
  if (project.empty() || project == "." || project == ".." || project.find_first_of("/\\") != std::string::npos)
    return std::nullopt;
  return Trel::safe_join(folder, project);
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  // An empty path is skipped. The error_code overload never throws, so a file that is missing or
  // cannot be removed is passed over quietly.
  if (!path.empty()) fs::remove(path, ec);
}

// The kit download of a fetched update torrent into the task's download
// folder; a refused start takes the torrent file with it.
bool StartUpdateDownload(DownloadTaskInfo& task, const std::string& torrent, const std::string& statusFile,
                         const char* rootName) {
  task.startTime = NowTicks();
  task.torrentFilePath = torrent;
  task.sourcePath = torrent;
  task.startPaused = 0;
  if (task.Start(task.downloadToFolder.c_str(), statusFile.c_str(), rootName)) return true;
  // A refused start removes the fetched torrent file and returns false. Each caller then takes the
  // task off the list (or never lists it).
  RemoveFile(torrent);
  Trel::log::warning(kComponent, "app {}: the update download could not be started", task.appId);
  return false;
}

void PostNoSpace(bus::ravo_bus& b, std::uint64_t appId, int code, std::uint64_t megabytes) {
  // The megabytes go into the message as text. The app id is widened to the message's unsigned
  // long long parameter.
  bus::post<kCreateUpdateTask>(b, static_cast<unsigned long long>(appId), code, std::to_string(megabytes));
}

}  // namespace

// Poll decides the follow-up under the lock, and Act carries it out after the lock is released.
// The shared pointer keeps the task alive even when Poll has already erased it from tasks_.
struct UpdateQueue::Action {
  UpdateNext next;
  DownloadTaskPtr task;
};

UpdateQueue::~UpdateQueue() { StopPatchJob(); }

// The caller holds listMutex_. Tasks are pushed only when FindLocked finds none for their app, so
// the first match is the game's only task.
DownloadTaskPtr UpdateQueue::FindLocked(std::uint64_t appId) const {
  for (const auto& task : tasks_)
    if (task->appId == appId) return task;
  return nullptr;
}

DownloadTaskPtr UpdateQueue::Find(std::uint64_t appId) {
  std::lock_guard lock(listMutex_);
  return FindLocked(appId);
}

std::string UpdateQueue::CheckAppUpdate(std::uint64_t appId) {
  if (!host_.AppKnown(appId)) return {};
  bool hasUpdate = false;
  int checkResult = 0;
  const auto installed = host_.InstalledPackage(appId);
  const auto latest = installed ? host_.RequestPackage(appId, "") : nullptr;
  // updateCheckResult is 0 when nothing newer is found or nothing is installed. It is 1 when a
  // patch route exists (hasUpdate true), and 2 when only the full package would do (hasUpdate
  // false).
  if (latest && HasNewerVersion(installed->version, latest->version)) {
    const auto records = host_.RequestPublishRecords(appId, installed->version);
    const int method = ChooseUpdateMethod(records, installed->packageId, *latest);
    hasUpdate = method != kFullPackage;
    checkResult = hasUpdate ? 1 : 2;
  }
  // The library's JSON is embedded as it stands. An empty answer becomes "{}" so the result stays
  // valid JSON, e.g. {"hasUpdate":false,"updateCheckResult":0,"app":{}}.
  std::string app = host_.AppJson(appId);
  if (app.empty()) app = "{}";
  return std::string("{\"hasUpdate\":") + (hasUpdate ? "true" : "false") +
         ",\"updateCheckResult\":" + std::to_string(checkResult) + ",\"app\":" + app + "}";
}

int UpdateQueue::UpdateApp(std::uint64_t appId) {
  using namespace task_code;
  if (!host_.AppKnown(appId)) return kUnknown;
  const auto installed = host_.InstalledPackage(appId);
  const std::string root = host_.AppLibraryRoot(appId);
  // kDone is returned rather than an error: a game without an installed package or library root
  // has nothing to update.
  if (!installed || root.empty()) return kDone;  // nothing installed that may be updated
  {
    std::lock_guard lock(listMutex_);
    if (auto existing = FindLocked(appId)) {
      // Any other task of this game (a waiting or running update, missing files, a re-check still
      // checking) keeps the list as it is. Only a finished re-check is replaced.
      if (!IsFinishedRecheck(*existing)) return kDone;  // this game's update runs already
      std::erase(tasks_, existing);  // a re-check's result gives way to the update
    }
  }
  // The lock is released before this point because the platform requests may wait seconds.
  const auto latest = host_.RequestPackage(appId, "");
  if (!latest) return kUnknown;
  if (!HasNewerVersion(installed->version, latest->version)) return kDone;
  const auto leftovers = GameFolderIn(Trel::get_download_folder(root), latest->projectName);
  if (!leftovers) {
    Trel::log::warning(kComponent, "app {}: the platform's project name \"{}\" is not a folder name", appId,
                       latest->projectName);
    return kUnknown;
  }
  // Leftovers of a full-package download of the game under the library's download folder are
  // deleted before any new download starts.
  Trel::delete_folder(*leftovers);  // an older download of the game is of no use any more

  auto task = std::make_shared<DownloadTaskInfo>(*latest);
  task->appId = appId;
  task->downloadToFolder = Trel::get_update_folder(root);
  task->installToFolder = Trel::get_apps_folder(root);
  task->status = taskAppHasUpdate;
  const auto records = host_.RequestPublishRecords(appId, installed->version);
  // A direct patch is downloaded as is. A chain downloads only its first link, built by
  // PatchStepOf. Any other choice downloads the full package.
  switch (ChooseUpdateMethod(records, installed->packageId, *latest)) {
    case kDirectPatch: return StartPatchDownload(task);
    case kPatchChain: return StartPatchDownload(PatchStepOf(records, *installed, task));
    default: return StartPackageUpdate(task);
  }
}

// The chain's first link patches the installed package; the next update
// check finds the next link.
DownloadTaskPtr UpdateQueue::PatchStepOf(const PublishRecords& records, const PackageRecord& installed,
                                         const DownloadTaskPtr& task) const {
  const auto chain = FindPatchChain(records, installed.packageId, task->packageId);
  // The link's own record supplies version and URLs. Project name and display name fall back to
  // the target task's when the link leaves them empty. Folders always come from the task.
  auto step = std::make_shared<DownloadTaskInfo>(*chain.front());
  step->appId = task->appId;
  if (step->projectName.empty()) step->projectName = task->projectName;
  if (step->name.empty()) step->name = task->name;
  step->downloadToFolder = task->downloadToFolder;
  step->installToFolder = task->installToFolder;
  step->status = taskAppHasUpdate;
  return step;
}

// Another update than this game's is under way (running, not waiting).
bool UpdateQueue::BusyLocked(const DownloadTaskInfo& task) const {
  return std::any_of(tasks_.begin(), tasks_.end(), [&](const DownloadTaskPtr& other) {
    // The task's own game never counts. Waiting tasks and finished re-checks do not count either,
    // so only a running update of another game makes this true.
    return other->appId != task.appId && other->status != taskWaiting && !IsFinishedRecheck(*other);
  });
}

bool UpdateQueue::WaitIfBusyLocked(const DownloadTaskPtr& task) {
  if (!BusyLocked(*task)) return false;
  task->status = taskWaiting;
  // A task resumed by StartNext is already listed, so it is not pushed twice.
  if (!FindLocked(task->appId)) tasks_.push_back(task);
  return true;
}

int UpdateQueue::StartPatchDownload(const DownloadTaskPtr& task) {
  using namespace task_code;
  if (!task) return kUnknown;
  {
    std::lock_guard lock(listMutex_);
    task->type = kTaskPatch;
    if (WaitIfBusyLocked(task)) return kDone;
  }
  // A failure below drops the task from the list, where it may wait.
  auto fail = [&](int code) {
    Delete(task->appId);
    return code;
  };
  const std::string statusFile = GetUpdateStatusFilePath(task->version, task->appId);
  // A status file left from an earlier download of this version is removed, so the kit starts from
  // nothing.
  RemoveFile(statusFile);
  Trel::create_directories(task->downloadToFolder);
  const std::string torrent = FetchFreshTorrent(task->appId, task->patchTorrentUrl);
  if (torrent.empty()) return fail(kNoTorrent);
  std::uint64_t patchMB = 0;
  if (auto kit = bt::current_kit()) {
    // patchMB stays 0 without a kit or a readable torrent. Otherwise it is the total size shifted
    // right by 20 bits, e.g. 3,221,225,472 bytes gives 3072 MB.
    if (auto contents = kit->OpenTorrent(torrent, nullptr)) patchMB = contents->totalSize >> 20;
  }
  // The package size is read as an int and a negative value counts as 0, in which case the
  // download space check always passes.
  if (host_.FreeMB(task->downloadToFolder) <
      static_cast<std::uint64_t>(std::max(0, static_cast<int>(task->packageSizeMB)))) {
    PostNoSpace(host_.Bus(), task->appId, kNoDownloadSpace, patchMB);
    return fail(kNoDownloadSpace);
  }
  // The install folder needs twice the patch size, e.g. a 1500 MB patch needs 3000 MB free.
  if (host_.FreeMB(task->installToFolder) < 2 * patchMB) {
    PostNoSpace(host_.Bus(), task->appId, kNoInstallSpace, patchMB);
    return fail(kNoInstallSpace);
  }
  // The servers are refreshed before the lock is taken again, because it is a platform request.
  host_.RefreshDownloadServers(task->appId);
  std::lock_guard lock(listMutex_);
  return StartPatchLocked(task, torrent, statusFile, patchMB);
}

int UpdateQueue::StartPatchLocked(const DownloadTaskPtr& task, const std::string& torrent,
                                  const std::string& statusFile, std::uint64_t patchMB) {
  using namespace task_code;
  if (!StartUpdateDownload(*task, torrent, statusFile, nullptr)) {
    std::error_code ec;
    // With the download folder present the code is kStartFailed; without it the code is 10.
    const int code = fs::is_directory(task->downloadToFolder, ec) ? kStartFailed : 10;
    // Here the task only leaves the list. Delete cannot be called under the lock, so no next
    // update is started from this path.
    std::erase(tasks_, task);
    return code;
  }
  task->status = taskDownloadDiffPack;
  SetSeedServers(*task, host_.UpdateServersLocked());
  host_.AddSourcesLocked(*task);
  // A task that waited is already listed; a task that started at once is added now.
  if (!FindLocked(task->appId)) tasks_.push_back(task);
  Trel::log::info(kComponent, "app {}: patch {} -> {} downloading ({} MB)", task->appId, task->fromPackageId,
                  task->packageId, patchMB);
  return kDone;
}

int UpdateQueue::StartPackageUpdate(const DownloadTaskPtr& task) {
  using namespace task_code;
  if (!task) return kUnknown;
  {
    std::lock_guard lock(listMutex_);
    task->type = kTask7z;
    // The game's finished download is the old version's: it goes.
    host_.DropFinishedDownloadLocked(task->appId);
    if (WaitIfBusyLocked(task)) return kDone;
  }
  if (!GameFolderIn(task->downloadToFolder, task->projectName)) {
    Delete(task->appId);
    return kUnknown;
  }
  const std::string statusFile = GetUpdateStatusFilePath(task->version, task->appId);
  RemoveFile(statusFile);
  Trel::create_directories(task->downloadToFolder);
  const std::string torrent =
      FetchFreshTorrent(task->appId, task->p7zTorrentUrl.empty() ? task->downloadTorrentURL : task->p7zTorrentUrl);
  if (torrent.empty()) {
    Delete(task->appId);
    return kNoTorrent;
  }
  host_.RefreshDownloadServers(task->appId);
  std::lock_guard lock(listMutex_);
  // Unlike a patch, the package download is rooted at the game's project folder inside the update
  // folder.
  if (!StartUpdateDownload(*task, torrent, statusFile, task->projectName.c_str())) {
    std::erase(tasks_, task);
    return kStartFailed;
  }
  SetSeedServers(*task, host_.PackageServersLocked());
  host_.AddSourcesLocked(*task);
  task->status = taskDownloading;
  if (!FindLocked(task->appId)) tasks_.push_back(task);
  return kDone;
}

int UpdateQueue::StartMissingFilesDownload(std::uint64_t appId, const std::string& version,
                                           const std::vector<std::string>& files) {
  using namespace task_code;
  // Any listed task of the game, of whatever status, blocks this download.
  if (Find(appId)) return kRunning;
  const std::string root = host_.AppLibraryRoot(appId);
  auto package = host_.RequestPackage(appId, version);
  if (root.empty() || !package) return kUnknown;
  auto task = std::make_shared<DownloadTaskInfo>(*package);
  task->appId = appId;
  task->type = kTaskMissingFiles;
  // The library's project name takes precedence over the package's.
  if (std::string project = host_.AppProjectName(appId); !project.empty()) task->projectName = project;
  if (!GameFolderIn(Trel::get_apps_folder(root), task->projectName)) return kUnknown;
  // Download and install folder are both the apps folder, so the missing files are written
  // straight into the installed game.
  task->installToFolder = task->downloadToFolder = Trel::get_apps_folder(root);
  const std::string statusFile = GetUpdateStatusFilePath(task->version, appId);
  RemoveFile(statusFile);
  const std::string torrent =
      FetchFreshTorrent(appId, task->torrentUrl.empty() ? task->downloadTorrentURL : task->torrentUrl);
  if (torrent.empty()) return kNoTorrent;
  // A negative count is treated as 0 megabytes in the space check below, while the message still
  // carries the count as it was.
  const int wantedMB = CountWantedMegabytes(torrent, task->projectName, files);
  if (host_.FreeMB(task->installToFolder) < static_cast<std::uint64_t>(std::max(0, wantedMB))) {
    bus::post<kCreateUpdateTask>(host_.Bus(), static_cast<unsigned long long>(appId), kNoInstallSpace,
                                 std::to_string(wantedMB));
    return kNoInstallSpace;
  }
  host_.RefreshDownloadServers(appId);
  std::lock_guard lock(listMutex_);
  task->startTime = NowTicks();
  task->torrentFilePath = torrent;
  task->sourcePath = torrent;
  // This download never waits for a running update, because it is started without the busy check.
  // On failure it was never listed, so it only drops its torrent file.
  if (!task->StartWithFilePriorities(task->installToFolder.c_str(), statusFile.c_str(), task->projectName.c_str(),
                                     files)) {
    RemoveFile(torrent);
    return kStartFailed;
  }
  task->status = taskSpecifiedFilesDownloading;
  SetSeedServers(*task, host_.UpdateServersLocked());
  host_.AddSourcesLocked(*task);
  if (!FindLocked(appId)) tasks_.push_back(task);
  Trel::log::info(kComponent, "app {}: downloading {} file(s) the patch left behind", appId, files.size());
  return kDone;
}

void UpdateQueue::Delete(std::uint64_t appId) {
  {
    std::lock_guard lock(listMutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->appId != appId) {
        ++it;
        continue;
      }
      // The kit's data stays: a re-check's download is the installed game.
      if ((*it)->IsStarted()) (*it)->Release(kReleaseSaveStatus);
      // The game is marked as done for the day, which CheckedTodayLocked reports until
      // ForgetCheckedAppsLocked.
      checkedApps_.insert(appId);
      it = tasks_.erase(it);
    }
  }
  // This runs after the lock is released, because starting an update takes the lock again and
  // makes platform requests.
  StartNext();
}

void UpdateQueue::StartNext() {
  DownloadTaskPtr next;
  {
    std::lock_guard lock(listMutex_);
    for (const auto& task : tasks_) {
      // Any task that is neither waiting nor a finished re-check ends the search. With the list
      // [finished re-check, waiting patch A, waiting package B], A starts and B keeps waiting.
      if (task->status != taskWaiting && !IsFinishedRecheck(*task)) return;  // one runs
      if (!next && task->status == taskWaiting) next = task;
    }
  }
  if (!next) return;
  // Missing-files tasks never wait, so they have no branch here.
  if (next->type == kTaskPatch) StartPatchDownload(next);
  else if (next->type == kTask7z) StartPackageUpdate(next);
  else if (next->type == kTaskRecheck) host_.StartRecheck(next);
}

int UpdateQueue::RepairApp(std::uint64_t appId) {
  using namespace task_code;
  DownloadTaskPtr intact;
  {
    std::lock_guard lock(listMutex_);
    auto task = FindLocked(appId);
    if (!task) return kStartFailed;
    // Only a finished re-check can be repaired. A re-check still checking, or an update, gives
    // kRunning.
    if (!IsFinishedRecheck(*task)) return kRunning;
    task->recheckReport = false;
    SetSeedServers(*task, host_.PackageServersLocked());
    // The missing-pieces download stays under the lock. If it cannot start, the task keeps its
    // finished re-check status, so a later repair request can try again.
    if (!task->missingPieces.empty()) return DownloadMissingPiecesLocked(*task);
    // Nothing to fetch: the game is whole as it is.
    task->status = taskDownloadReplaced;
    std::erase(tasks_, task);
    // The shared pointer keeps the erased task alive for the finish message, which is posted after
    // the lock is released.
    intact = task;
  }
  bus::post<kAppUpdateFinish>(host_.Bus(), static_cast<unsigned long long>(appId),
                              AppInstallResultName(kAllSucceed), std::string(), intact);
  StartNext();
  return kDone;
}

int UpdateQueue::DownloadMissingPiecesLocked(DownloadTaskInfo& task) {
  RemoveFile(GetUpdateStatusFilePath(task.version, task.appId));
  Trel::create_directories(task.downloadToFolder);
  // The piece download reads the torrent the re-check recorded, and only the pieces in pieceMap
  // are fetched.
  task.sourcePath = task.torrentFilePath;
  if (!task.StartPieceDownload(task.downloadToFolder.c_str(), task.pieceMap)) {
    Trel::log::warning(kComponent, "app {}: the download of {} missing pieces could not start", task.appId,
                       task.missingPieces.size());
    return task_code::kStartFailed;
  }
  task.status = taskPiecesDownloading;
  host_.AddSourcesLocked(task);
  Trel::log::info(kComponent, "app {}: downloading {} missing pieces", task.appId, task.missingPieces.size());
  return task_code::kDone;
}

bool UpdateQueue::IsUpdateBusy() {
  std::lock_guard lock(listMutex_);
  // A running patch job counts even when its task has already left the list.
  if (patchJob_ && patchJob_->running()) return true;
  return std::any_of(tasks_.begin(), tasks_.end(), [](const DownloadTaskPtr& task) {
    // Pieces waiting to replace a running game's files count too: the
    // replacement starts as soon as the game ends, and a quit then would
    // leave the repair to start over.
    return task->status == taskInReplacePiecesProcess || task->status == taskDownloadWaitReplace ||
           task->status == taskPatchInstalling;
  });
}

void UpdateQueue::RunStep() {
  std::vector<Action> actions;
  // The running games are looked up first, with no lock held, so Poll holds the lock only for the
  // list pass.
  Poll(RunningRepairedGames(), actions);
  for (const auto& action : actions) {
    Act(action);
    // A task that left the list makes room for the next update.
    if (action.next != UpdateNext::kInstall) StartNext();
  }
}

// Whether a game runs is a look at the process table: asked before the lock.
std::set<std::uint64_t> UpdateQueue::RunningRepairedGames() {
  std::vector<std::uint64_t> repairing;
  {
    std::lock_guard lock(listMutex_);
    for (const auto& task : tasks_)
      if (task->type == kTaskRecheck && task->status != taskAppUpdateCheckingFiles) repairing.push_back(task->appId);
  }
  std::set<std::uint64_t> running;
  for (auto appId : repairing)
    if (host_.GameRunning(appId)) running.insert(appId);
  return running;
}

void UpdateQueue::Poll(const std::set<std::uint64_t>& running, std::vector<Action>& actions) {
  std::lock_guard lock(listMutex_);
  // Read once per pass, so every task of the pass sees the same patch job state and the same tick.
  const bool patching = patchJob_ && patchJob_->running();
  const std::int32_t tick = host_.TickLocked();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    DownloadTaskInfo& task = **it;
    // Every task is updated, including the ones skipped just below.
    task.Update();
    if (!task.IsStarted() || IsFinishedRecheck(task) || task.status == taskAppUpdateCheckingFiles) {
      ++it;
      continue;
    }
    // A task of any other type is only tended.
    UpdateOutcome outcome{UpdateKeep::kTend};
    if (task.type == kTaskPatch || task.type == kTask7z) outcome = StepPackageDownload(task, patching);
    else if (task.type == kTaskMissingFiles) outcome = StepMissingFiles(task);
    else if (task.type == kTaskRecheck) outcome = StepRepair(task, running.count(task.appId) > 0);
    // The action is recorded before any erase, so it keeps the task alive for Act.
    if (outcome.next != UpdateNext::kNone) actions.push_back({outcome.next, *it});
    if (outcome.keep == UpdateKeep::kDropAndEnd) {
      tasks_.erase(it);
      // The erase invalidates the iterator and the pass ends here, so the tasks after this one are
      // neither updated nor stepped until the next step.
      break;
    }
    if (outcome.keep == UpdateKeep::kDrop) {
      it = tasks_.erase(it);
      continue;
    }
    if (outcome.keep == UpdateKeep::kTend) {
      if (tick % kSourcesEveryTicks == 0) host_.AddSourcesLocked(task);
      // The task is checked again for being started, since its step may have stopped it. Status
      // files are saved only on the ticks TaskStore reports as due.
      if (TaskStore::SaveDue(tick) && task.IsStarted()) {
        if (auto kit = bt::current_kit()) kit->SaveStatusFile(task.kitHandle);
      }
    }
    ++it;
  }
}

void UpdateQueue::Act(const Action& action) {
  const auto& task = action.task;
  const auto appId = static_cast<unsigned long long>(task->appId);
  switch (action.next) {
    case UpdateNext::kInstall: host_.StartInstall(task); return;
    case UpdateNext::kMissingFilesDone:
    case UpdateNext::kRepaired:
      // The game is whole at the task's version now.
      if (auto folder = GameFolderIn(task->installToFolder, task->projectName)) {
        std::string why;
        // A folder name that is not a plain project name skips the record but still posts success.
        // The folder passed ends in "/" and the reason in `why` is not used.
        host_.RecordInstall(*task, *folder + "/", false, why);
      }
      bus::post<kAppUpdateFinish>(host_.Bus(), appId, AppInstallResultName(kAllSucceed), std::string(), task);
      return;
    case UpdateNext::kRepairFailed:
      Trel::log::error(kComponent, "app {}: the repair could not write the pieces", task->appId);
      bus::post<kAppUpdateFinish>(host_.Bus(), appId, AppInstallResultName(kHasFileFailed), std::string(), task);
      return;
    case UpdateNext::kRemoved:
    case UpdateNext::kNone: return;
  }
}

void UpdateQueue::PatchFinished(std::uint64_t appId, const std::string& result, const DownloadTaskPtr& task) {
  // The end is copied into the posted work, so the bus's arguments need not outlive this call. It
  // is handled on the owner's sequence.
  host_.Post([this, end = PatchEnd{appId, result, task}] { HandlePatchEnd(end); });
}

void UpdateQueue::HandlePatchEnd(const PatchEnd& end) {
  // Only the end of this game's own patch job counts: a result from anywhere
  // else never drops a job, let alone a running one.
  std::shared_ptr<InstallPatchTaskInfo> job;
  {
    std::lock_guard lock(listMutex_);
    // A job of another game, or one still running, is left as it is.
    if (!patchJob_ || patchJob_->app_id() != end.appId || patchJob_->running()) return;
    // The job leaves the queue under the lock. The local copy keeps it alive for its result and
    // failed files after the lock is released.
    job = std::move(patchJob_);
  }
  Trel::log::info(kComponent, "app {}: patch finished: {}", end.appId, end.result);
  // Delete removes the patch task and starts the next waiting update before the missing files are
  // requested.
  Delete(end.appId);
  if (!end.task) return;
  // A whole patch has recorded its version already, before its record went.
  if (job->result() == kHasFileFailed) StartMissingFilesDownload(end.appId, end.task->version, job->GetFailedFiles());
}

}  // namespace download
