#pragma once
// The patch job: applies an unpacked patch package to the installed game,
// one list entry after the other, on a worker of its own that the job's
// owner stops and joins (Abandon(), or dropping the job).
//
// The game folder changes all at once or not at all. Every entry's result is
// first made in a staging folder beside the game folder ("dif" entries run
// the patch tool `tvr` with an argument vector, its output there; "new"
// entries are copied there); nothing in the game changes meanwhile. When all
// entries are staged, the progress record (updatetask.json) is marked
// committed, and only then are the staged files renamed over the game's and
// the "del" entries deleted. A process killed before the mark leaves the
// game as it was (the staging folder is dropped at the next start); one
// killed after it has its renames finished at the next start
// (RecoverInterruptedPatch). Entries that failed are not committed: the game
// keeps their old files, and the task engine fetches them again.
//
// After every entry the record is replaced; a job built again over the same
// package (after a Stop) takes up the entries the record says are staged.
// The tool runs without any lock held, and at most `tool_limit` long; a tool
// that overruns is killed and its entry fails.
//
// At the client's quit the owner abandons the job: it leaves the game and
// the record as a kill would (the next start finishes a committed job or
// drops the staged results of one that was not), only without waiting for a
// tool that may run for hours.

#include "download/patch_list.h"
#include "foundation/worker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace download {

// What the job needs of the update task it applies.
struct patch_task {
  std::uint64_t appId = 0;
  std::uint64_t packageId = 0;
  std::string installToFolder;  // the library folder the game is in
  std::string projectName;      // the game's folder inside it
  std::string note;             // kept in the progress record for the recovery (the task's own record)
};

// What the task engine gives the job.
class patch_host {
 public:
  virtual ~patch_host() = default;
  // After each entry: entries done (applied or skipped as done) of all.
  virtual void patch_progress(std::uint64_t app_id, std::size_t done, std::size_t total) = 0;
  // The staged entries are in the game (before the record goes): the game
  // is at the package's version now.
  virtual void patch_committed(std::uint64_t) {}
  // The job's last act: post the update-finished message with the result's name.
  virtual void patch_finished(std::uint64_t app_id, const std::string& result_name) = 0;
  // From the job's destructor: release the task's downloader (mode 4).
  virtual void release_downloader(int mode) = 0;
};

// The job's surroundings, replaceable in tests.
struct patch_environment {
  std::string tool;           // the patch tool; default: the program's folder + "tvr"
  std::string progress_file;  // default: the user data folder + "updatetask.json"
  std::uint64_t memory_mb = 0;  // installed memory; default: the machine's
  std::chrono::milliseconds tool_limit{std::chrono::hours(2)};

  static patch_environment defaults();
};

class InstallPatchTaskInfo {
 public:
  // Reads the list file (patchFolder + "diff/app.patch") and, when the
  // progress record belongs to this package, which entries are done.
  InstallPatchTaskInfo(std::string patchFolder, patch_task task, std::shared_ptr<patch_host> host,
                       patch_environment environment = patch_environment::defaults());
  // Abandon(), then the downloader goes.
  ~InstallPatchTaskInfo();

  InstallPatchTaskInfo(const InstallPatchTaskInfo&) = delete;
  InstallPatchTaskInfo& operator=(const InstallPatchTaskInfo&) = delete;

  // Starts the job's worker (once). The owner keeps the job until its
  // result is posted.
  void Start();
  // Ends the job after the entry being applied: result "userQuitInstallTask",
  // the progress record kept for a later run.
  void Stop();
  // Ends the job for the quit and returns once its worker has ended. The
  // entry under way is given up (a running tool is killed) and left for a
  // later run, no result is posted, and the progress record stays. A job
  // already committing finishes first.
  void Abandon();

  // The game paths of the entries whose result is not 0 (yet), in order.
  std::vector<std::string> GetFailedFiles() const;
  std::vector<PatchItem> items() const;
  int result() const { return result_.load(); }
  std::uint64_t app_id() const { return task_.appId; }
  bool running() const { return running_.load(); }

  // The tool's arguments for one "dif" entry (the tool itself first).
  std::vector<std::string> tool_arguments(const std::string& game_file, const std::string& difference,
                                          const std::string& output) const;

 private:
  // `quit` is the worker's stop: set by Abandon().
  void run(std::stop_token quit);
  // An entry's result; nothing when the quit ended its tool.
  std::optional<int> apply(const PatchItem& item, std::stop_token quit);
  std::optional<int> run_tool(const std::string& game_file, const std::string& difference, const std::string& output,
                              std::stop_token quit);
  // The quit's end of the run: entries from `done` on stay for a later run.
  void leave(std::size_t done, std::size_t total);
  std::string staged(const PatchItem& item) const;
  void load_progress();
  void save_progress();

  const std::string patchFolder_;
  const patch_task task_;
  const std::shared_ptr<patch_host> host_;
  const patch_environment environment_;
  std::string base_;           // the game folder, ending with "/"; "" when the task's names are unusable
  std::string staging_;        // beside it: ".<game>.patching/"
  std::string packageFiles_;   // patchFolder + "diff/"

  mutable std::mutex jobMutex;
  std::vector<PatchItem> items_;
  std::atomic<int> result_{kPatchResultRunning};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  bool committed_ = false;  // jobMutex: the record says the renames have begun
  Trel::worker worker_{"patch job"};  // last: stopped first
};

// What the start-up found of a patch job that a killed process left behind.
struct interrupted_patch {
  std::uint64_t appId = 0;
  bool committed = false;  // its renames were finished: the game is at the new version
  std::string note;        // patch_task::note
};

// Finishes the renames of a committed job or drops the staged results of
// one that was not, from the progress record at `progress_file`. The record
// of a committed job stays (its version is to be recorded, then the caller
// removes it); any other record goes. Nothing when there is no record.
std::optional<interrupted_patch> RecoverInterruptedPatch(const std::string& progress_file);

}  // namespace download
