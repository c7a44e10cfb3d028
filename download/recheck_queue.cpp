/*
 * Starts re-checks of installed games and records their results in the host's update list. Recheck
 * makes way for the new task, builds it from the game's latest package and hands it to Start.
 * Start fetches a fresh torrent and either gives it to the piece verifier or starts it paused in
 * the kit. The verifier's result is posted to the home sequence and lands in Record, while Step
 * polls the kit for its result. Every list access goes through WithLists, and the push in Announce
 * happens only after that call has returned.
 */
#include "download/recheck_queue.h"

#include "download/task_codes.h"
#include "foundation/folders.h"
#include "foundation/log.h"

#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace download {
namespace {

constexpr const char* kComponent = "DManager";

// Returns the first non-null task of the game, or null when the list has none.
DownloadTaskPtr FindIn(const std::vector<DownloadTaskPtr>& list, std::uint64_t appId) {
  for (const auto& task : list)
    if (task && task->appId == appId) return task;
  return nullptr;
}

// Only the two finish codes that RecordPieces sets count, so a re-check still checking its files
// does not count as finished.
bool IsFinishedRecheck(const DownloadTaskInfo& task) {
  const int s = task.status;
  return task.type == kTaskRecheck && (s == taskAppCheckingFilesFinish || s == taskAppCheckingFilesFinishHasLostFiles);
}

// The checked pieces into the task: the missing ones listed, status 7 or 8.
void RecordPieces(DownloadTaskInfo& task, std::vector<std::uint8_t> pieces) {
  // Pieces {1,0,1,0} give missingPieces {1,3} and the lost-files status; all ones give an empty
  // list and taskAppCheckingFilesFinish.
  task.pieceMap = std::move(pieces);
  task.missingPieces.clear();
  for (std::size_t i = 0; i < task.pieceMap.size(); ++i)
    if (task.pieceMap[i] == 0) task.missingPieces.push_back(static_cast<std::int32_t>(i));
  task.status = task.missingPieces.empty() ? taskAppCheckingFilesFinish : taskAppCheckingFilesFinishHasLostFiles;
}

// The kit's result of a task it checks, once it has one (list lock held).
bool CheckPieces(DownloadTaskInfo& task) {
  // While the kit still queues or checks the torrent this returns false, and Step asks again on a
  // later call.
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

// Pushed after the list lock is released.
void Announce(RecheckHost& host, const DownloadTaskPtr& task) {
  Trel::log::info(kComponent, "re-check of app {}: {} missing pieces of {}", task->appId, task->missingPieces.size(),
                  task->pieceMap.size());
  host.Report(task);
}

// Keeps one update-list entry per game: when a task of the same appId is already listed, that task
// stays and this one is not added.
void ListOnce(std::vector<DownloadTaskPtr>& updates, const DownloadTaskPtr& task) {
  if (!FindIn(updates, task->appId)) updates.push_back(task);
}

}  // namespace

int RecheckQueue::Recheck(std::uint64_t appId) {
  using namespace task_code;
  // The checks run in order: known game, installed, way made, package. A refused way gives
  // kRunning before any package is fetched.
  if (!host_.GameKnown(appId)) return kUnknown;
  const std::string libraryRoot = host_.LibraryRoot(appId);
  if (libraryRoot.empty()) return kUnknown;  // not installed: nothing to check
  bool finishedDownload = false;
  if (!MakeWay(appId, finishedDownload)) return kRunning;
  // The completed download is dropped here, outside WithLists, because the host is never called
  // from inside `use`.
  if (finishedDownload) host_.DropTask(appId);
  std::shared_ptr<PackageRecord> package = host_.LatestPackage(appId);
  if (!package) return kUnknown;
  auto task = std::make_shared<DownloadTaskInfo>(*package);
  task->appId = appId;
  task->type = kTaskRecheck;
  task->downloadToFolder = Trel::get_update_folder(libraryRoot);
  task->installToFolder = Trel::get_apps_folder(libraryRoot);
  task->status = taskAppHasUpdate;
  task->recheckReport = true;
  return Start(task, false);
}

// `finished` is only ever set to true, so the caller must pass it in as false.
bool RecheckQueue::MakeWay(std::uint64_t appId, bool& finished) {
  bool way = true;
  host_.WithLists(false, [&](RecheckHost::Lists& lists) {
    if (auto earlier = FindIn(lists.updates, appId)) {
      // A finished re-check's result gives way to a new one.
      if (!IsFinishedRecheck(*earlier)) {
        way = false;
        return;
      }
      // The old result is erased before the downloads are looked at, so it is gone even when an
      // unfinished download then refuses the way.
      std::erase(lists.updates, earlier);
    }
    if (auto download = FindIn(lists.downloads, appId)) {
      if (download->status != taskCompleted) way = false;
      else finished = true;
    }
  });
  return way;
}

int RecheckQueue::Start(const DownloadTaskPtr& task, bool locked) {
  using namespace task_code;
  if (!task) return kStartFailed;
  // No saved state: the kit must check every piece on disk.
  const std::string statusFile = GetUpdateStatusFilePath(task->version, task->appId);
  std::error_code ec;
  // The error code swallows a missing file, so a first re-check with no saved status goes on.
  if (!statusFile.empty()) fs::remove(statusFile, ec);
  // The loose-file torrent of the version the platform holds now.
  task->torrentFilePath =
      host_.FreshTorrent(task->appId, task->torrentUrl.empty() ? task->downloadTorrentURL : task->torrentUrl);
  if (task->torrentFilePath.empty()) return kNoTorrent;
  // Loaded before the list lock is taken. Null means the torrent lacks SHA-1 hashes or its pieces
  // are too large, and the kit checks it instead.
  auto torrent = PieceVerifier::Load(task->torrentFilePath);
  int code = kDone;
  host_.WithLists(locked, [&](RecheckHost::Lists& lists) {
    task->sourcePath = task->torrentFilePath;
    if (!torrent) {
      code = StartKitCheck(task, statusFile, lists);
      return;
    }
    task->status = taskAppUpdateCheckingFiles;
    SetSeedServers(*task, lists.nodes.GetUpdateServers());
    ListOnce(lists.updates, task);
    // The callback runs on the verifier's sequence. Posting to home_ moves Record onto the task
    // manager's sequence, where WithLists takes the lock.
    verifier_.Add(std::move(torrent), task->installToFolder, [this, task](std::vector<std::uint8_t> pieces) {
      // Dropped when the manager's sequence has stopped: nobody hears it.
      home_.post([this, task, pieces = std::move(pieces)]() mutable { Record(task, std::move(pieces)); });
    });
  });
  return code;
}

int RecheckQueue::StartKitCheck(const DownloadTaskPtr& task, const std::string& statusFile,
                                RecheckHost::Lists& lists) {
  // Started paused, the kit checks the files on disk without downloading.
  task->startPaused = 1;
  if (!task->Start(task->installToFolder.c_str(), statusFile.c_str(), nullptr)) {
    std::error_code ec;
    // On failure the fetched torrent file is removed and the task is never listed.
    fs::remove(task->torrentFilePath, ec);
    Trel::log::warning(kComponent, "the re-check of app {} could not be started", task->appId);
    return task_code::kStartFailed;
  }
  task->status = taskAppUpdateCheckingFiles;
  SetSeedServers(*task, lists.nodes.GetUpdateServers());
  AddSources(lists.nodes, *task, SeedTargetOf(*task));
  ListOnce(lists.updates, task);
  return task_code::kDone;
}

void RecheckQueue::Record(const DownloadTaskPtr& task, std::vector<std::uint8_t> pieces) {
  TREL_CHECK_SEQUENCE(home_);
  bool report = false;
  host_.WithLists(false, [&](RecheckHost::Lists& lists) {
    // Gone from the list meanwhile: nobody waits for this result.
    if (std::find(lists.updates.begin(), lists.updates.end(), task) == lists.updates.end() ||
        task->status != taskAppUpdateCheckingFiles)
      return;
    RecordPieces(*task, std::move(pieces));
    report = task->recheckReport;
  });
  if (report) Announce(host_, task);
}

void RecheckQueue::Step() {
  DownloadTaskPtr report;
  host_.WithLists(false, [&](RecheckHost::Lists& lists) {
    for (const auto& task : lists.updates) {
      // A task the kit does not check is being hashed by the verifier.
      if (task->type != kTaskRecheck || task->status != taskAppUpdateCheckingFiles || !task->IsStarted()) continue;
      // The loop breaks on the first candidate even when its result is not ready, so later kit
      // re-checks wait until that one finishes.
      if (CheckPieces(*task) && task->recheckReport) report = task;
      break;  // one check per tick
    }
  });
  if (report) Announce(host_, report);
}

}  // namespace download
