#pragma once
// The update queue: the update tasks of installed games (a patch, the full
// package, the files a patch left behind), the repair of re-checked games,
// the patch job that applies a downloaded patch, and the update step the
// task worker runs once a tick. What it needs of the task list's owner (the
// parts' answers, the download servers, the install, the re-check, the
// worker's tick) comes through `UpdateHost`.
//
// One update runs at a time; the others wait in status 3 and start when the
// running one leaves the list. A finished re-check (status 7 or 8) stays
// listed for the repair request but holds up nobody.
//
// Lock order: the owner's list lock, then the store's write lock, then the
// parts. The update list, the checked apps and
// the patch job are guarded by the owner's list lock (given at
// construction): a game's download and update tasks change together under
// it. Host calls whose names end in "Locked" are made with it held, every
// other one without it. The step decides under the lock and acts after
// releasing it: unpacks, bus posts, manifest writes, platform requests and
// the start of the next update never run under it.
//
// The patch job runs on a thread of its own and reports its end with the
// update-finished message. The owner's listener hands that message to
// `PatchFinished`, which only posts it to the owner's sequence (the task
// worker's): there the end is acted upon (the job dropped, the next update
// started, the files the patch could not apply fetched), so neither the
// job's thread nor the bus's takes the list lock for it.

#include "download/download_task_info.h"
#include "download/update_tasks.h"
#include "foundation/message_bus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace download {

class InstallPatchTaskInfo;

// What the update queue needs of the task list's owner.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;

  // The game library's answers; empty when there is no library to ask.
  virtual bool AppKnown(std::uint64_t appId) const = 0;
  virtual std::string AppProjectName(std::uint64_t appId) const = 0;
  virtual std::string AppJson(std::uint64_t appId) const = 0;
  // The library root the game is installed under, "" when it is not.
  virtual std::string AppLibraryRoot(std::uint64_t appId) const = 0;
  // The installed package of a game that may be updated, null otherwise.
  virtual std::shared_ptr<PackageRecord> InstalledPackage(std::uint64_t appId) const = 0;
  // Whether the game's program runs (a look at the process table).
  virtual bool GameRunning(std::uint64_t appId) const = 0;
  // Records the game installed in `folder` at the task's version; false
  // with the reason in `why`.
  virtual bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder,
                             std::string& why) = 0;

  // The platform's answers; each may wait seconds.
  virtual std::shared_ptr<PackageRecord> RequestPackage(std::uint64_t appId, const std::string& version) = 0;
  virtual PublishRecords RequestPublishRecords(std::uint64_t appId, const std::string& version) = 0;
  // Fetches the app's download control into the owner's servers.
  virtual void RefreshDownloadServers(std::uint64_t appId) = 0;

  // The disk: free megabytes of a folder, and the user data folder (the
  // patch job's record and "update.log").
  virtual std::uint64_t FreeMB(const std::string& folder) const = 0;
  virtual std::string DataFolder() const = 0;
  // The patch tool; "" for the default one beside the program.
  virtual std::string PatchTool() const = 0;
  // The bus the pushes go to.
  virtual Trel::bus::ravo_bus& Bus() = 0;

  // The seed servers of updates and of full packages, and the sources of a
  // download (caller holds the list lock).
  virtual std::set<std::string> UpdateServersLocked() const = 0;
  virtual std::set<std::string> PackageServersLocked() const = 0;
  virtual void AddSourcesLocked(DownloadTaskInfo& task) = 0;
  // A finished download of the game leaves the download list, which is
  // saved: it is the old version's (caller holds the list lock).
  virtual void DropFinishedDownloadLocked(std::uint64_t appId) = 0;
  // The worker's tick (caller holds the list lock).
  virtual std::int32_t TickLocked() const = 0;

  // Starts a waiting re-check; a task code.
  virtual int StartRecheck(const DownloadTaskPtr& task) = 0;
  // Installs a finished update download on an install thread.
  virtual void StartInstall(const DownloadTaskPtr& task) = 0;
  // Runs `work` on the owner's sequence after what was posted before it
  // (from any thread; after the owner's stop, on the posting thread).
  virtual void Post(std::function<void()> work) = 0;
};

class UpdateQueue {
 public:
  UpdateQueue(UpdateHost& host, std::mutex& listMutex) : host_(host), listMutex_(listMutex) {}
  ~UpdateQueue();  // abandons a patch job still held
  UpdateQueue(const UpdateQueue&) = delete;
  UpdateQueue& operator=(const UpdateQueue&) = delete;

  // The update check's JSON; "" for a game the library does not know.
  std::string CheckAppUpdate(std::uint64_t appId);
  // Creates and starts (or queues) the game's update; a task code.
  int UpdateApp(std::uint64_t appId);
  // The three update downloads; task codes.
  int StartPatchDownload(const DownloadTaskPtr& task);
  int StartPackageUpdate(const DownloadTaskPtr& task);
  int StartMissingFilesDownload(std::uint64_t appId, const std::string& version,
                                const std::vector<std::string>& files);
  // Fetches the pieces a finished re-check found missing, or ends an intact
  // game's repair at once; a task code.
  int RepairApp(std::uint64_t appId);

  DownloadTaskPtr Find(std::uint64_t appId);
  // The game's update tasks leave the list; the next waiting one starts.
  void Delete(std::uint64_t appId);
  // A patch is applied, or pieces are written into a game or wait for it to
  // end to be: quitting now would leave it between two versions.
  bool IsUpdateBusy();

  // A downloaded patch (install thread): unpacked, then applied by a patch
  // job of its own.
  void InstallPatch(const DownloadTaskPtr& task);
  // An update-finished message (bus thread): acted upon on the owner's
  // sequence.
  void PatchFinished(std::uint64_t appId, const std::string& result, const DownloadTaskPtr& task);

  // One pass over the update tasks (worker): each task is looked at under
  // the list lock and acted upon after it.
  void RunStep();

  // A patch job a killed process left: its changes finished or dropped
  // (start-up, before the worker).
  void TakeUpInterruptedPatch();
  // Abandons a running patch job and waits for its worker (quit, after the
  // install threads: none can start a job any more).
  void StopPatchJob();

  // The list itself, for the re-check's tasks and the task lists; the
  // caller holds the list lock.
  std::vector<DownloadTaskPtr>& ListLocked() { return tasks_; }
  DownloadTaskPtr FindLocked(std::uint64_t appId) const;
  // The games the queue has done with today; forgotten once a day (caller
  // holds the list lock).
  bool CheckedTodayLocked(std::uint64_t appId) const { return checkedApps_.count(appId) > 0; }
  void ForgetCheckedAppsLocked() { checkedApps_.clear(); }

 private:
  struct Action;
  struct PatchEnd {
    std::uint64_t appId;
    std::string result;
    DownloadTaskPtr task;
  };

  bool BusyLocked(const DownloadTaskInfo& task) const;
  // Lists the task waiting when another update runs; true when it does.
  bool WaitIfBusyLocked(const DownloadTaskPtr& task);
  int StartPatchLocked(const DownloadTaskPtr& task, const std::string& torrent, const std::string& statusFile,
                       std::uint64_t patchMB);
  void StartNext();
  int DownloadMissingPiecesLocked(DownloadTaskInfo& task);
  DownloadTaskPtr PatchStepOf(const PublishRecords& records, const PackageRecord& installed,
                              const DownloadTaskPtr& task) const;

  std::set<std::uint64_t> RunningRepairedGames();
  void Poll(const std::set<std::uint64_t>& running, std::vector<Action>& actions);
  void Act(const Action& action);
  void HandlePatchEnd(const PatchEnd& end);

  std::string PatchRecordPath() const;
  void RecordPatchedVersion(const DownloadTaskInfo& task);
  void FailPatchUnpack(const DownloadTaskPtr& task, bool started, int exitCode, const std::string& message);
  void StartPatchJob(const DownloadTaskPtr& task, const std::string& unpackFolder, const std::string& gameTemp);

  UpdateHost& host_;
  std::mutex& listMutex_;  // the owner's list lock
  std::vector<DownloadTaskPtr> tasks_;               // guarded by listMutex_
  std::set<std::uint64_t> checkedApps_;              // guarded by listMutex_
  std::shared_ptr<InstallPatchTaskInfo> patchJob_;  // guarded by listMutex_
};

}  // namespace download
