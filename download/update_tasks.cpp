// Update tasks: the update check, the start of a patch, full-package or
// missing-files download, the per-second update step and the repair of a
// re-checked game.
//
// One update runs at a time; the others wait in status 3 and start when the
// running one leaves the list. A finished re-check (status 7 or 8) stays
// listed for the repair request but holds up nobody. The step decides under
// the list's lock and acts after releasing it: unpacks, bus posts, manifest
// writes and the start of the next update never run under `taskMutex`.

#include "download/update_tasks.h"

#include "download/bit_torrent_downloader.h"
#include "download/download_task_manager.h"
#include "download/patch_job.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/ravo_message.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
namespace bus = Trel::bus;

namespace download {
namespace {

bool four_numbers(const std::string& text, std::array<long long, 4>& parts) {
  std::size_t count = 0, start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of(".,", start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (count == parts.size()) return false;
    // Leading digits count; anything after them does not.
    long long value = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      value = std::min<long long>(value * 10 + (c - '0'), 1LL << 40);
    }
    parts[count++] = value;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return count == parts.size();
}

}  // namespace

bool HasNewerVersion(const std::string& installed, const std::string& offered) {
  std::array<long long, 4> have{}, offer{};
  if (!four_numbers(installed, have) || !four_numbers(offered, offer)) return false;
  return offer > have;
}

PublishRecords FindPatchChain(const PublishRecords& records, std::int64_t installedPackage,
                              std::int64_t targetPackage) {
  constexpr std::size_t kMaxLinks = 5;
  auto first = std::find_if(records.rbegin(), records.rend(),
                            [&](const auto& r) { return r && r->fromPackageId == installedPackage; });
  if (first == records.rend()) return {};
  PublishRecords chain{*first};
  // Each link is looked for in the whole list: the platform's order is not
  // the chain's. More links than allowed (or a loop) end the search.
  while (chain.back()->packageId != targetPackage && chain.size() <= kMaxLinks) {
    auto next = std::find_if(records.begin(), records.end(),
                             [&](const auto& r) { return r && r->fromPackageId == chain.back()->packageId; });
    if (next == records.end()) return {};
    chain.push_back(*next);
  }
  if (chain.back()->packageId != targetPackage || chain.size() > kMaxLinks) return {};
  return chain;
}

std::string FetchFreshTorrent(std::uint64_t appId, const std::string& url) {
  const std::string name = fs::path(url.substr(0, url.find_first_of("?#"))).filename().string();
  const std::string cache = GetAppCacheFolder(appId);
  std::error_code ec;
  if (name.empty() || name == "." || name == ".." || cache.empty() || !fs::exists(cache + name, ec))
    return FetchTorrent(appId, url);
  const std::string kept = cache + name, previous = kept + ".previous";
  fs::rename(kept, previous, ec);
  std::string fetched = FetchTorrent(appId, url);
  if (fetched.empty()) {
    fs::rename(previous, kept, ec);  // the platform is out of reach: the one we had
    return !ec && IsTorrentFileValid(kept) ? kept : std::string();
  }
  fs::remove(previous, ec);
  return fetched;
}

int ChooseUpdateMethod(const PublishRecords& records, std::int64_t installedPackage, const PackageRecord& latest) {
  if (latest.patchTorrentUrl.empty() || latest.fromPackageId == 0) return kFullPackage;
  if (latest.fromPackageId == installedPackage) return kDirectPatch;
  return FindPatchChain(records, installedPackage, latest.packageId).empty() ? kFullPackage : kPatchChain;
}

}  // namespace download

namespace {

constexpr const char* kComponent = "update";
constexpr const char* kSubscriber = "DManager";
constexpr int kSourcesEveryTicks = 30;

// A finished re-check waits for the user's repair; it blocks no update.
bool IsFinishedRecheck(const DownloadTaskInfo& task) {
  return task.type == kTaskRecheck &&
         (task.status == taskAppCheckingFilesFinish || task.status == taskAppCheckingFilesFinishHasLostFiles);
}

// The game's own folder below `folder`: the platform's project name must be
// one plain folder name.
std::optional<std::string> GameFolderIn(const std::string& folder, const std::string& project) {
  if (project.empty() || project == "." || project == ".." || project.find_first_of("/\\") != std::string::npos)
    return std::nullopt;
  return Trel::safe_join(folder, project);
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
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
  RemoveFile(torrent);
  Trel::log::warning(kComponent, "app {}: the update download could not be started", task.appId);
  return false;
}

}  // namespace

void DownloadTaskManager::RegisterUpdateHandlers() {
  Trel::bus::ravo_bus& b = *bus_;
  bus::register_handler<kCheckAppUpdate>(b, [this](unsigned long long appId) { return CheckAppUpdate(appId); });
  bus::register_handler<kUpdateApp>(b, [this](unsigned long long appId) { return std::to_string(UpdateApp(appId)); });
  bus::register_handler<kRepairApp>(b, [this](unsigned long long appId) { return std::to_string(RepairApp(appId)); });
  bus::subscribe<kAppUpdateFinish>(
      b,
      [this](unsigned long long appId, std::string result, std::string, std::shared_ptr<DownloadTaskInfo> task) {
        OnAppUpdateFinish(appId, result, task);
      },
      kSubscriber);
}

DownloadTaskPtr DownloadTaskManager::FindUpdateTask(std::uint64_t appId) {
  std::lock_guard lock(taskMutex);
  return FindUpdateTaskLocked(appId);
}

std::string DownloadTaskManager::CheckAppUpdate(std::uint64_t appId) {
  if (!AppKnown(appId)) return {};
  bool hasUpdate = false;
  int checkResult = 0;
  const auto installed = InstalledPackage(appId);
  const auto latest = installed ? RequestPackage(appId, "") : nullptr;
  if (latest && download::HasNewerVersion(installed->version, latest->version)) {
    const auto records = RequestPublishRecords(appId, installed->version);
    const int method = download::ChooseUpdateMethod(records, installed->packageId, *latest);
    hasUpdate = method != download::kFullPackage;
    checkResult = hasUpdate ? 1 : 2;
  }
  std::string app = AppJson(appId);
  if (app.empty()) app = "{}";
  return std::string("{\"hasUpdate\":") + (hasUpdate ? "true" : "false") +
         ",\"updateCheckResult\":" + std::to_string(checkResult) + ",\"app\":" + app + "}";
}

int DownloadTaskManager::UpdateApp(std::uint64_t appId) {
  using namespace task_code;
  if (!AppKnown(appId)) return kUnknown;
  const auto installed = InstalledPackage(appId);
  const std::string root = AppLibraryRoot(appId);
  if (!installed || root.empty()) return kDone;  // nothing installed that may be updated
  {
    std::lock_guard lock(taskMutex);
    if (auto existing = FindUpdateTaskLocked(appId)) {
      if (!IsFinishedRecheck(*existing)) return kDone;  // this game's update runs already
      std::erase(updateTasks, existing);  // a re-check's result gives way to the update
    }
  }
  const auto latest = RequestPackage(appId, "");
  if (!latest) return kUnknown;
  if (!download::HasNewerVersion(installed->version, latest->version)) return kDone;
  const auto leftovers = GameFolderIn(Trel::get_download_folder(root), latest->projectName);
  if (!leftovers) {
    Trel::log::warning(kComponent, "app {}: the platform's project name \"{}\" is not a folder name", appId,
                       latest->projectName);
    return kUnknown;
  }
  Trel::delete_folder(*leftovers);  // an older download of the game is of no use any more

  auto task = std::make_shared<DownloadTaskInfo>(*latest);
  task->appId = appId;
  task->downloadToFolder = Trel::get_update_folder(root);
  task->installToFolder = Trel::get_apps_folder(root);
  task->status = taskAppHasUpdate;
  const auto records = RequestPublishRecords(appId, installed->version);
  switch (download::ChooseUpdateMethod(records, installed->packageId, *latest)) {
    case download::kDirectPatch: return StartPatchDownload(task);
    case download::kPatchChain: {
      // The chain's first link patches the installed package; the next
      // update check finds the next link.
      const auto chain = download::FindPatchChain(records, installed->packageId, latest->packageId);
      auto step = std::make_shared<DownloadTaskInfo>(*chain.front());
      step->appId = appId;
      if (step->projectName.empty()) step->projectName = task->projectName;
      if (step->name.empty()) step->name = task->name;
      step->downloadToFolder = task->downloadToFolder;
      step->installToFolder = task->installToFolder;
      step->status = taskAppHasUpdate;
      return StartPatchDownload(step);
    }
    default: return StartPackageUpdate(task);
  }
}

// Another update than this game's is under way (running, not waiting).
bool DownloadTaskManager::UpdateQueueBusyLocked(const DownloadTaskInfo& task) const {
  return std::any_of(updateTasks.begin(), updateTasks.end(), [&](const DownloadTaskPtr& other) {
    return other->appId != task.appId && other->status != taskWaiting && !IsFinishedRecheck(*other);
  });
}

int DownloadTaskManager::StartPatchDownload(const DownloadTaskPtr& task) {
  using namespace task_code;
  if (!task) return kUnknown;
  {
    std::lock_guard lock(taskMutex);
    task->type = kTaskPatch;
    if (UpdateQueueBusyLocked(*task)) {
      task->status = taskWaiting;
      if (!FindUpdateTaskLocked(task->appId)) updateTasks.push_back(task);
      return kDone;
    }
  }
  // A failure below drops the task from the list, where it may wait.
  auto fail = [&](int code) {
    DeleteUpdateTask(task->appId);
    return code;
  };
  const std::string statusFile = GetUpdateStatusFilePath(task->version, task->appId);
  RemoveFile(statusFile);
  Trel::create_directories(task->downloadToFolder);
  const std::string torrent = download::FetchFreshTorrent(task->appId, task->patchTorrentUrl);
  if (torrent.empty()) return fail(kNoTorrent);
  std::uint64_t patchMB = 0;
  if (auto kit = bt::current_kit()) {
    if (auto contents = kit->OpenTorrent(torrent)) patchMB = contents->totalSize >> 20;
  }
  const std::string patchText = std::to_string(patchMB);
  if (FreeMB(task->downloadToFolder) < static_cast<std::uint64_t>(std::max(0, static_cast<int>(task->packageSizeMB)))) {
    bus::post<kCreateUpdateTask>(*bus_, static_cast<unsigned long long>(task->appId), kNoDownloadSpace, patchText);
    return fail(kNoDownloadSpace);
  }
  if (FreeMB(task->installToFolder) < 2 * patchMB) {
    bus::post<kCreateUpdateTask>(*bus_, static_cast<unsigned long long>(task->appId), kNoInstallSpace, patchText);
    return fail(kNoInstallSpace);
  }
  RefreshDownloadServers(task->appId, nullptr);
  std::lock_guard lock(taskMutex);
  if (!StartUpdateDownload(*task, torrent, statusFile, nullptr)) {
    std::error_code ec;
    const int code = fs::is_directory(task->downloadToFolder, ec) ? kStartFailed : 10;
    std::erase(updateTasks, task);
    return code;
  }
  task->status = taskDownloadDiffPack;
  SetSeedServers(*task, nodes.GetUpdateServers());
  AddSourcesLocked(*task);
  if (!FindUpdateTaskLocked(task->appId)) updateTasks.push_back(task);
  Trel::log::info(kComponent, "app {}: patch {} -> {} downloading ({} MB)", task->appId, task->fromPackageId,
                  task->packageId, patchMB);
  return kDone;
}

int DownloadTaskManager::StartPackageUpdate(const DownloadTaskPtr& task) {
  using namespace task_code;
  if (!task) return kUnknown;
  {
    std::lock_guard lock(taskMutex);
    task->type = kTask7z;
    // The game's finished download is the old version's: it goes.
    if (auto done = FindTaskLocked(task->appId); done && done->status == taskCompleted) {
      std::erase(tasks, done);
      WriteStore(SnapshotLocked());
    }
    if (UpdateQueueBusyLocked(*task)) {
      task->status = taskWaiting;
      if (!FindUpdateTaskLocked(task->appId)) updateTasks.push_back(task);
      return kDone;
    }
  }
  if (!GameFolderIn(task->downloadToFolder, task->projectName)) {
    DeleteUpdateTask(task->appId);
    return kUnknown;
  }
  const std::string statusFile = GetUpdateStatusFilePath(task->version, task->appId);
  RemoveFile(statusFile);
  Trel::create_directories(task->downloadToFolder);
  const std::string torrent =
      download::FetchFreshTorrent(task->appId, task->p7zTorrentUrl.empty() ? task->downloadTorrentURL : task->p7zTorrentUrl);
  if (torrent.empty()) {
    DeleteUpdateTask(task->appId);
    return kNoTorrent;
  }
  RefreshDownloadServers(task->appId, nullptr);
  std::lock_guard lock(taskMutex);
  if (!StartUpdateDownload(*task, torrent, statusFile, task->projectName.c_str())) {
    std::erase(updateTasks, task);
    return kStartFailed;
  }
  SetSeedServers(*task, nodes.GetServerSet());
  AddSourcesLocked(*task);
  task->status = taskDownloading;
  if (!FindUpdateTaskLocked(task->appId)) updateTasks.push_back(task);
  return kDone;
}

int DownloadTaskManager::StartMissingFilesDownload(std::uint64_t appId, const std::string& version,
                                                   const std::vector<std::string>& files) {
  using namespace task_code;
  if (FindUpdateTask(appId)) return kRunning;
  const std::string root = AppLibraryRoot(appId);
  auto package = RequestPackage(appId, version);
  if (root.empty() || !package) return kUnknown;
  auto task = std::make_shared<DownloadTaskInfo>(*package);
  task->appId = appId;
  task->type = kTaskMissingFiles;
  if (std::string project = AppProjectName(appId); !project.empty()) task->projectName = project;
  if (!GameFolderIn(Trel::get_apps_folder(root), task->projectName)) return kUnknown;
  task->installToFolder = task->downloadToFolder = Trel::get_apps_folder(root);
  const std::string statusFile = GetUpdateStatusFilePath(task->version, appId);
  RemoveFile(statusFile);
  const std::string torrent =
      download::FetchFreshTorrent(appId, task->torrentUrl.empty() ? task->downloadTorrentURL : task->torrentUrl);
  if (torrent.empty()) return kNoTorrent;
  const int wantedMB = CountWantedMegabytes(torrent, task->projectName, files);
  if (FreeMB(task->installToFolder) < static_cast<std::uint64_t>(std::max(0, wantedMB))) {
    bus::post<kCreateUpdateTask>(*bus_, static_cast<unsigned long long>(appId), kNoInstallSpace,
                                 std::to_string(wantedMB));
    return kNoInstallSpace;
  }
  RefreshDownloadServers(appId, nullptr);
  std::lock_guard lock(taskMutex);
  task->startTime = NowTicks();
  task->torrentFilePath = torrent;
  task->sourcePath = torrent;
  if (!task->StartWithFilePriorities(task->installToFolder.c_str(), statusFile.c_str(), task->projectName.c_str(),
                                     files)) {
    RemoveFile(torrent);
    return kStartFailed;
  }
  task->status = taskSpecifiedFilesDownloading;
  SetSeedServers(*task, nodes.GetUpdateServers());
  AddSourcesLocked(*task);
  if (!FindUpdateTaskLocked(appId)) updateTasks.push_back(task);
  Trel::log::info(kComponent, "app {}: downloading {} file(s) the patch left behind", appId, files.size());
  return kDone;
}

void DownloadTaskManager::DeleteUpdateTask(std::uint64_t appId) {
  {
    std::lock_guard lock(taskMutex);
    for (auto it = updateTasks.begin(); it != updateTasks.end();) {
      if ((*it)->appId != appId) {
        ++it;
        continue;
      }
      // The kit's data stays: a re-check's download is the installed game.
      if ((*it)->IsStarted()) (*it)->Release(kReleaseSaveStatus);
      updateCheckedApps.insert(appId);
      it = updateTasks.erase(it);
    }
  }
  StartNextUpdateTask();
}

void DownloadTaskManager::StartNextUpdateTask() {
  DownloadTaskPtr next;
  {
    std::lock_guard lock(taskMutex);
    for (const auto& task : updateTasks) {
      if (task->status != taskWaiting && !IsFinishedRecheck(*task)) return;  // one runs
      if (!next && task->status == taskWaiting) next = task;
    }
  }
  if (!next) return;
  if (next->type == kTaskPatch) StartPatchDownload(next);
  else if (next->type == kTask7z) StartPackageUpdate(next);
  else if (next->type == kTaskRecheck) StartRecheck(next, true);
}

int DownloadTaskManager::RepairApp(std::uint64_t appId) {
  using namespace task_code;
  DownloadTaskPtr intact;
  {
    std::lock_guard lock(taskMutex);
    auto task = FindUpdateTaskLocked(appId);
    if (!task) return kStartFailed;
    if (!IsFinishedRecheck(*task)) return kRunning;
    task->recheckReport = false;
    SetSeedServers(*task, nodes.GetServerSet());
    if (!task->missingPieces.empty()) return DownloadMissingPiecesLocked(*task);
    // Nothing to fetch: the game is whole as it is.
    task->status = taskDownloadReplaced;
    std::erase(updateTasks, task);
    intact = task;
  }
  bus::post<kAppUpdateFinish>(*bus_, static_cast<unsigned long long>(appId),
                              download::AppInstallResultName(download::kAllSucceed), std::string(), intact);
  StartNextUpdateTask();
  return kDone;
}

int DownloadTaskManager::DownloadMissingPiecesLocked(DownloadTaskInfo& task) {
  RemoveFile(GetUpdateStatusFilePath(task.version, task.appId));
  Trel::create_directories(task.downloadToFolder);
  task.sourcePath = task.torrentFilePath;
  if (!task.StartPieceDownload(task.downloadToFolder.c_str(), task.pieceMap)) {
    Trel::log::warning(kComponent, "app {}: the download of {} missing pieces could not start", task.appId,
                       task.missingPieces.size());
    return task_code::kStartFailed;
  }
  task.status = taskPiecesDownloading;
  AddSourcesLocked(task);
  Trel::log::info(kComponent, "app {}: downloading {} missing pieces", task.appId, task.missingPieces.size());
  return task_code::kDone;
}

bool DownloadTaskManager::IsUpdateBusy() {
  std::lock_guard lock(taskMutex);
  if (patchJob && patchJob->running()) return true;
  return std::any_of(updateTasks.begin(), updateTasks.end(), [](const DownloadTaskPtr& task) {
    return task->status == taskInReplacePiecesProcess || task->status == taskPatchInstalling;
  });
}

using download::UpdateKeep;
using download::UpdateNext;
using download::UpdateOutcome;

struct DownloadTaskManager::UpdateAction {
  UpdateNext next;
  DownloadTaskPtr task;
};

namespace download {

// A patch or full-package download: a finished one goes to the install.
UpdateOutcome StepPackageDownload(DownloadTaskInfo& task, bool patching) {
  const int status = task.status;
  if (status == taskCompleted) {
    task.Release(kReleaseDropStatus);
    return {UpdateKeep::kDrop, UpdateNext::kRemoved};
  }
  if (status == taskPatchUnziping || status == taskPatchInstalling || status == taskPatchRechecking ||
      status == taskInstalling || status == taskSaveDateDownloading)
    return {UpdateKeep::kLeave};
  // One patch job at a time: a finished download waits for the running one.
  if (task.type == kTaskPatch && patching) return {UpdateKeep::kLeave};
  if (task.CheckState(false) != kCheckCompleted) return {UpdateKeep::kTend};
  task.status = task.type == kTaskPatch ? taskPatchUnziping : taskInstalling;
  return {UpdateKeep::kTend, UpdateNext::kInstall};
}

// The files a patch left behind: done once they are all in the game.
UpdateOutcome StepMissingFiles(DownloadTaskInfo& task) {
  if (task.CheckState(false) != kCheckCompleted) return {UpdateKeep::kTend};
  task.status = taskCompleted;
  task.Release(kReleaseDropStatus);
  return {UpdateKeep::kDropAndEnd, UpdateNext::kMissingFilesDone};
}

namespace {

// Writes the fetched pieces into the game, or waits while the game runs.
UpdateOutcome ReplaceOrWait(DownloadTaskInfo& task, bool gameRuns, UpdateKeep stay) {
  if (gameRuns) {
    task.status = taskDownloadWaitReplace;
    return {stay};
  }
  if (task.ReplacePieces(task.installToFolder.c_str(), task.missingPieces)) {
    task.status = taskInReplacePiecesProcess;
    return {stay};
  }
  task.Release(kReleaseDeleteFiles);
  return {UpdateKeep::kDrop, UpdateNext::kRepairFailed};
}

}  // namespace

// The repair of a re-checked game: its missing pieces are fetched, then
// written into the game once it does not run.
UpdateOutcome StepRepair(DownloadTaskInfo& task, bool gameRuns) {
  if (task.status == taskDownloadWaitReplace) return ReplaceOrWait(task, gameRuns, UpdateKeep::kLeave);
  const int state = task.CheckState(false);
  if (state == static_cast<int>(ReplaceState::ReplaceAgain)) return ReplaceOrWait(task, gameRuns, UpdateKeep::kTend);
  if (state == static_cast<int>(ReplaceState::Replaced)) {
    task.status = taskDownloadReplaced;
    task.Release(kReleaseDeleteFiles);  // the pieces fetched into the update folder
    return {UpdateKeep::kDrop, UpdateNext::kRepaired};
  }
  if (state == static_cast<int>(ReplaceState::Failed)) {
    task.Release(kReleaseDeleteFiles);
    return {UpdateKeep::kDrop, UpdateNext::kRepairFailed};
  }
  return {UpdateKeep::kTend};
}

}  // namespace download

void DownloadTaskManager::RunUpdateStep() {
  std::vector<UpdateAction> actions;
  PollUpdateTasks(RunningRepairedGames(), actions);
  for (const auto& action : actions) {
    ActOnUpdate(action);
    // A task that left the list makes room for the next update.
    if (action.next != UpdateNext::kInstall) StartNextUpdateTask();
  }
}

// Whether a game runs is a look at the process table: asked before the lock.
std::set<std::uint64_t> DownloadTaskManager::RunningRepairedGames() {
  std::vector<std::uint64_t> repairing;
  {
    std::lock_guard lock(taskMutex);
    for (const auto& task : updateTasks)
      if (task->type == kTaskRecheck && task->status != taskAppUpdateCheckingFiles) repairing.push_back(task->appId);
  }
  std::set<std::uint64_t> running;
  for (auto appId : repairing)
    if (Wired(parts_.games, Part::games, "no game is known or installed") && parts_.games->Running(appId))
      running.insert(appId);
  return running;
}

void DownloadTaskManager::PollUpdateTasks(const std::set<std::uint64_t>& running, std::vector<UpdateAction>& actions) {
  std::lock_guard lock(taskMutex);
  const bool patching = patchJob && patchJob->running();
  for (auto it = updateTasks.begin(); it != updateTasks.end();) {
    DownloadTaskInfo& task = **it;
    task.Update();
    if (!task.IsStarted() || IsFinishedRecheck(task) || task.status == taskAppUpdateCheckingFiles) {
      ++it;
      continue;
    }
    UpdateOutcome outcome{UpdateKeep::kTend};
    if (task.type == kTaskPatch || task.type == kTask7z) outcome = download::StepPackageDownload(task, patching);
    else if (task.type == kTaskMissingFiles) outcome = download::StepMissingFiles(task);
    else if (task.type == kTaskRecheck) outcome = download::StepRepair(task, running.count(task.appId) > 0);
    if (outcome.next != UpdateNext::kNone) actions.push_back({outcome.next, *it});
    if (outcome.keep == UpdateKeep::kDropAndEnd) {
      updateTasks.erase(it);
      break;
    }
    if (outcome.keep == UpdateKeep::kDrop) {
      it = updateTasks.erase(it);
      continue;
    }
    if (outcome.keep == UpdateKeep::kTend) {
      if (tickCount_ % kSourcesEveryTicks == 0) AddSourcesLocked(task);
      if (download::TaskStore::SaveDue(tickCount_) && task.IsStarted()) {
        if (auto kit = bt::current_kit()) kit->SaveStatusFile(task.kitHandle);
      }
    }
    ++it;
  }
}

void DownloadTaskManager::ActOnUpdate(const UpdateAction& action) {
  const auto& task = action.task;
  const auto appId = static_cast<unsigned long long>(task->appId);
  switch (action.next) {
    case UpdateNext::kInstall: StartInstall(task); return;
    case UpdateNext::kMissingFilesDone:
    case UpdateNext::kRepaired:
      // The game is whole at the task's version now.
      if (Wired(parts_.installer, Part::installer, "installs fail")) {
        if (auto folder = GameFolderIn(task->installToFolder, task->projectName))
          parts_.installer->RecordInstall(*task, *folder + "/", false);
      }
      bus::post<kAppUpdateFinish>(*bus_, appId, download::AppInstallResultName(download::kAllSucceed), std::string(),
                                  task);
      return;
    case UpdateNext::kRepairFailed:
      Trel::log::error(kComponent, "app {}: the repair could not write the pieces", task->appId);
      bus::post<kAppUpdateFinish>(*bus_, appId, download::AppInstallResultName(download::kHasFileFailed),
                                  std::string(), task);
      return;
    case UpdateNext::kRemoved:
    case UpdateNext::kNone: return;
  }
}

void DownloadTaskManager::OnAppUpdateFinish(std::uint64_t appId, const std::string& result,
                                            const DownloadTaskPtr& task) {
  // Only the end of this game's own patch job counts: a result from anywhere
  // else never drops a job, let alone a running one.
  std::shared_ptr<download::InstallPatchTaskInfo> job;
  {
    std::lock_guard lock(taskMutex);
    if (!patchJob || patchJob->app_id() != appId || patchJob->running()) return;
    job = std::move(patchJob);
  }
  Trel::log::info(kComponent, "app {}: patch finished: {}", appId, result);
  DeleteUpdateTask(appId);
  if (!task) return;
  // A whole patch has recorded its version already, before its record went.
  if (job->result() == download::kHasFileFailed) {
    StartMissingFilesDownload(appId, task->version, job->GetFailedFiles());
  }
}
