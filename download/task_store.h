#pragma once
// The task list as the client keeps it across restarts: snapshots of the
// list written to "tasks_v2.dat" in the user data folder, in the order they
// were taken, the periodic save and the per-day creation counts.
//
// The list belongs to its owner: a snapshot is taken while the owner holds
// the list's lock (so snapshots are numbered in the order of the list's
// changes) and written after it is released. A snapshot older than the one
// already written is dropped: it would bring back removed tasks.
//
// Lock order: the owner's list lock, then `writeMutex_`; the store's file is
// opened under `writeMutex_` only.

#include "download/download_task_info.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace download {

class TaskStore {
 public:
  // The list is saved once a minute of ticks besides its changes.
  static constexpr int kSaveEveryTicks = 60;
  static constexpr bool SaveDue(std::int32_t tick) { return tick % kSaveEveryTicks == 0; }

  // `dataFolder` names the folder of the store each time it is opened.
  explicit TaskStore(std::function<std::string()> dataFolder);
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  struct Snapshot {
    std::uint64_t sequence = 0;
    std::vector<DownloadTaskPtr> tasks;
  };
  // The tasks the store keeps (no re-check, nothing completed), numbered
  // after the previous snapshot; the caller holds the list's lock.
  Snapshot Take(const std::vector<DownloadTaskPtr>& tasks);
  // Writes the snapshot unless a newer one was written already.
  void Write(const Snapshot& snapshot);

  // The stored tasks, one per game (the first row of a game wins).
  std::vector<DownloadTaskPtr> Load() const;

  int CreateCount(std::uint64_t appId) const;
  void CountCreate(std::uint64_t appId);
  void ResetCounts();
  void ResetCount(std::uint64_t appId);
  void Ban(std::uint64_t appId);

 private:
  std::string Folder() const;

  std::function<std::string()> dataFolder_;
  std::uint64_t takenSequence_ = 0;  // guarded by the owner's list lock
  std::mutex writeMutex_;            // taken after the list lock or alone
  std::uint64_t writtenSequence_ = 0;  // guarded by writeMutex_
};

}  // namespace download
