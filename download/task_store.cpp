/*
 * Keeps the task list and the per-game creation counts through DownloadTaskDatabase, opening it
 * afresh on the folder the callback names for every call. Take numbers a snapshot while the owner
 * holds its list lock, and Write, called later, writes it only when no later-numbered snapshot has
 * been written. Load keeps one task per game.
 */
#include "download/task_store.h"

#include "download/download_task_database.h"

#include <algorithm>
#include <utility>

namespace download {

TaskStore::TaskStore(std::function<std::string()> dataFolder) : dataFolder_(std::move(dataFolder)) {}

// With no callback the folder is the empty string, and the database is opened on that.
std::string TaskStore::Folder() const { return dataFolder_ ? dataFolder_() : std::string(); }

TaskStore::Snapshot TaskStore::Take(const std::vector<DownloadTaskPtr>& tasks) {
  Snapshot snapshot;
  snapshot.sequence = ++takenSequence_;
  for (const auto& task : tasks)
    if (task && task->type != kTaskRecheck && task->status != taskCompleted) snapshot.tasks.push_back(task);
  return snapshot;
}

void TaskStore::Write(const Snapshot& snapshot) {
  std::lock_guard lock(writeMutex_);
  // Example: snapshots 5 and 6 are taken, 6 is written first; when 5 arrives, 5 <= 6 and it is
  // dropped.
  if (snapshot.sequence <= writtenSequence_) return;
  writtenSequence_ = snapshot.sequence;
  // Written while writeMutex_ is held, so two writes never overlap on the file.
  DownloadTaskDatabase(Folder()).SaveTasks(snapshot.tasks);
}

std::vector<DownloadTaskPtr> TaskStore::Load() const {
  std::vector<DownloadTaskPtr> stored, tasks;
  DownloadTaskDatabase(Folder()).LoadTasks(stored);
  for (auto& task : stored) {
    // A linear search over the tasks kept so far, so a later row of the same appId is skipped.
    const bool listed =
        std::any_of(tasks.begin(), tasks.end(), [&](const DownloadTaskPtr& t) { return t->appId == task->appId; });
    if (!listed) tasks.push_back(std::move(task));
  }
  return tasks;
}

int TaskStore::CreateCount(std::uint64_t appId) const { return DownloadTaskDatabase(Folder()).GetCreateCount(appId); }

void TaskStore::CountCreate(std::uint64_t appId) { DownloadTaskDatabase(Folder()).IncrementCreateCount(appId); }

void TaskStore::ResetCounts() { DownloadTaskDatabase(Folder()).ResetCreateCounts(); }

void TaskStore::ResetCount(std::uint64_t appId) { DownloadTaskDatabase(Folder()).ResetCreateCount(appId); }

void TaskStore::Ban(std::uint64_t appId) { DownloadTaskDatabase(Folder()).BanCreate(appId); }

}  // namespace download
