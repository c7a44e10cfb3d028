#pragma once
// The task store: "tasks_v2.dat" in the user data folder keeps the download
// tasks across restarts and counts, per game and per local calendar day, how
// many tasks were created (the per-day limit).
//
// Every operation opens its own connection, waits up to a few seconds for a
// connection busy elsewhere (worker save, bus handler, quit path) and closes
// again. Failures are logged; a file that is not a task store is renamed
// aside (".corrupt-<time>") and a fresh one made, never silently reused.

#include "download/download_task_info.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DownloadTaskDatabase {
 public:
  // The store in `folder` (created when missing).
  explicit DownloadTaskDatabase(std::string folder);
  ~DownloadTaskDatabase();
  DownloadTaskDatabase(const DownloadTaskDatabase&) = delete;
  DownloadTaskDatabase& operator=(const DownloadTaskDatabase&) = delete;

  static constexpr const char* kFileName = "tasks_v2.dat";

  // Every stored task that still has work to do: downloads of loose files
  // and 7z packages that are not completed (read back as waiting).
  void LoadTasks(std::vector<DownloadTaskPtr>& tasks);
  // Replaces the stored list in one transaction.
  bool SaveTasks(const std::vector<DownloadTaskPtr>& tasks);

  int GetCreateCount(std::uint64_t appId);
  void IncrementCreateCount(std::uint64_t appId);
  void BanCreate(std::uint64_t appId);     // today's count becomes 4
  void ResetCreateCounts();                // every game, every day
  void ResetCreateCount(std::uint64_t appId);  // one game, every day

 private:
  class DownloadTaskDatabaseImpl;
  std::unique_ptr<DownloadTaskDatabaseImpl> impl_;
};

// Today's local date, "%Y-%m-%d"; the clock can be replaced by tests.
std::string TodayText();
void SetTodayClockForTesting(std::function<std::int64_t()> unixSeconds);

// A day's count at or above this refuses new tasks of the game.
inline constexpr int kDailyTaskLimit = 4;
