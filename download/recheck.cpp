// Re-check of an installed game: every piece of the game's torrent is read
// from the installed files and hashed, and the pieces that do not match make
// the missing-piece list. Torrents with SHA-1 piece hashes are checked by
// the piece verifier (piece_verifier.h), and the result is pushed as soon as
// the last piece is done. Other torrents (v2 only) are started in the kit
// paused, which checks them, and the worker reads the result.

#include "download/download_task_manager.h"
#include "download/piece_verifier.h"
#include "download/update_tasks.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/ravo_message.h"

#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
namespace bus = Trel::bus;


namespace {

constexpr const char* kComponent = "DManager";

// The checked pieces into the task: the missing ones listed, status 7 or 8.
void RecordPieces(DownloadTaskInfo& task, std::vector<std::uint8_t> pieces) {
  task.pieceMap = std::move(pieces);
  task.missingPieces.clear();
  for (std::size_t i = 0; i < task.pieceMap.size(); ++i)
    if (task.pieceMap[i] == 0) task.missingPieces.push_back(static_cast<std::int32_t>(i));
  task.status = task.missingPieces.empty() ? taskAppCheckingFilesFinish : taskAppCheckingFilesFinishHasLostFiles;
}

void ReportRecheck(Trel::bus::ravo_bus& b, const DownloadTaskPtr& task) {
  Trel::log::info(kComponent, "re-check of app {}: {} missing pieces of {}", task->appId, task->missingPieces.size(),
                  task->pieceMap.size());
  bus::post<kRecheckAppResult>(b, task);
}

}  // namespace

DownloadTaskPtr DownloadTaskManager::FindUpdateTaskLocked(std::uint64_t appId) const {
  for (const auto& task : updateTasks)
    if (task->appId == appId) return task;
  return nullptr;
}

int DownloadTaskManager::RecheckApp(std::uint64_t appId) {
  using namespace task_code;
  if (parts_.games && !parts_.games->Known(appId)) return kUnknown;
  const std::string libraryRoot = AppLibraryRoot(appId);
  if (libraryRoot.empty()) return kUnknown;  // not installed: nothing to check
  DownloadTaskPtr finishedDownload;
  {
    std::lock_guard lock(taskMutex);
    if (auto earlier = FindUpdateTaskLocked(appId)) {
      // A finished re-check's result gives way to a new one.
      const int s = earlier->status;
      if (earlier->type != kTaskRecheck || (s != taskAppCheckingFilesFinish && s != taskAppCheckingFilesFinishHasLostFiles))
        return kRunning;
      std::erase(updateTasks, earlier);
    }
    if (auto download = FindTaskLocked(appId)) {
      if (download->status != taskCompleted) return kRunning;
      finishedDownload = download;
    }
  }
  if (finishedDownload) DeleteTask(appId);
  std::shared_ptr<PackageRecord> package = RequestPackage(appId, "");
  if (!package) return kUnknown;
  auto task = std::make_shared<DownloadTaskInfo>(*package);
  task->appId = appId;
  task->type = kTaskRecheck;
  task->downloadToFolder = Trel::get_update_folder(libraryRoot);
  task->installToFolder = Trel::get_apps_folder(libraryRoot);
  task->status = taskAppHasUpdate;
  task->recheckReport = true;
  return StartRecheck(task, true);
}

int DownloadTaskManager::StartRecheck(const DownloadTaskPtr& task, bool lockList) {
  using namespace task_code;
  if (!task) return kStartFailed;
  // No saved state: the kit must check every piece on disk.
  const std::string statusFile = GetUpdateStatusFilePath(task->version, task->appId);
  std::error_code ec;
  if (!statusFile.empty()) fs::remove(statusFile, ec);
  // The loose-file torrent of the version the platform holds now.
  task->torrentFilePath =
      download::FetchFreshTorrent(task->appId, task->torrentUrl.empty() ? task->downloadTorrentURL : task->torrentUrl);
  if (task->torrentFilePath.empty()) return kNoTorrent;
  auto torrent = download::PieceVerifier::Load(task->torrentFilePath);
  std::unique_lock<std::mutex> lock(taskMutex, std::defer_lock);
  if (lockList) lock.lock();
  task->sourcePath = task->torrentFilePath;
  if (torrent) {
    task->status = taskAppUpdateCheckingFiles;
    SetSeedServers(*task, nodes.GetUpdateServers());
    if (!FindUpdateTaskLocked(task->appId)) updateTasks.push_back(task);
    if (!pieceVerifier_) pieceVerifier_ = std::make_shared<download::PieceVerifier>();
    pieceVerifier_->Add(std::move(torrent), task->installToFolder, [this, task](std::vector<std::uint8_t> pieces) {
      if (ticker_.Stopped()) return;
      {
        std::lock_guard list(taskMutex);
        // Gone from the list meanwhile: nobody waits for this result.
        if (std::find(updateTasks.begin(), updateTasks.end(), task) == updateTasks.end() ||
            task->status != taskAppUpdateCheckingFiles)
          return;
        RecordPieces(*task, std::move(pieces));
        if (!task->recheckReport) return;
      }
      ReportRecheck(*bus_, task);
    });
    return kDone;
  }
  task->startPaused = 1;
  if (!task->Start(task->installToFolder.c_str(), statusFile.c_str(), nullptr)) {
    fs::remove(task->torrentFilePath, ec);
    Trel::log::warning(kComponent, "the re-check of app {} could not be started", task->appId);
    return kStartFailed;
  }
  task->status = taskAppUpdateCheckingFiles;
  SetSeedServers(*task, nodes.GetUpdateServers());
  AddSourcesLocked(*task);
  if (!FindUpdateTaskLocked(task->appId)) updateTasks.push_back(task);
  return kDone;
}

bool DownloadTaskManager::CheckPiecesLocked(DownloadTaskInfo& task) {
  const int state = GetKitState(task);
  if (state == static_cast<int>(bt::KitState::Queued) || state == static_cast<int>(bt::KitState::Checking))
    return false;
  auto kit = bt::current_kit();
  if (!kit) return false;
  auto pieces = kit->GetPieceStatus(task.GetHandle());
  if (!pieces) return false;  // not known yet: checked again next tick
  task.Release(kReleaseSaveStatus);
  RecordPieces(task, std::move(*pieces));
  return true;
}

void DownloadTaskManager::RunRecheckStep() {
  std::vector<DownloadTaskPtr> reports;
  {
    std::lock_guard lock(taskMutex);
    for (const auto& task : updateTasks) {
      // A task the kit does not check is being hashed by the verifier.
      if (task->type != kTaskRecheck || task->status != taskAppUpdateCheckingFiles || !task->IsStarted()) continue;
      if (CheckPiecesLocked(*task) && task->recheckReport) reports.push_back(task);
      break;  // one check per tick
    }
  }
  for (const auto& task : reports) ReportRecheck(*bus_, task);
}

std::string DownloadTaskManager::GetRecheckAppTaskJson(std::uint64_t appId) {
  std::lock_guard lock(taskMutex);
  auto task = FindUpdateTaskLocked(appId);
  return task ? TaskReportJson(*task) : std::string("{}");
}
