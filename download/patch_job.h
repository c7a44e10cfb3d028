#pragma once
// The patch job: applies an unpacked patch package to the installed game,
// one list entry after the other, on a thread of its own.
//
// "dif" entries run the patch tool (`tvr`) with an argument vector; it
// writes its result beside the game file and renames it over it only once
// the result checks out, so a failed or killed run leaves the file as it
// was. "new" entries are copied the same way (temporary, then rename), "del"
// entries delete the game file. After every entry the progress record
// (updatetask.json) is replaced; a job built again over the same package
// after a crash or a quit takes up the entries the record says are done and
// goes on with the rest (every entry is safe to run twice). The record is
// removed when the job ends, not when it is stopped.
//
// The tool runs without any lock held, and at most `tool_limit` long; a tool
// that overruns is killed and its entry fails.

#include "download/patch_list.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace download {

// What the job needs of the update task it applies.
struct patch_task {
  std::uint64_t appId = 0;
  std::uint64_t packageId = 0;
  std::string installToFolder;  // the library folder the game is in
  std::string projectName;      // the game's folder inside it
};

// What the task engine gives the job.
class patch_host {
 public:
  virtual ~patch_host() = default;
  // After each entry: entries done (applied or skipped as done) of all.
  virtual void patch_progress(std::uint64_t app_id, std::size_t done, std::size_t total) = 0;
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

class InstallPatchTaskInfo : public std::enable_shared_from_this<InstallPatchTaskInfo> {
 public:
  // Reads the list file (patchFolder + "diff/app.patch") and, when the
  // progress record belongs to this package, which entries are done.
  InstallPatchTaskInfo(std::string patchFolder, patch_task task, std::shared_ptr<patch_host> host,
                       patch_environment environment = patch_environment::defaults());
  ~InstallPatchTaskInfo();

  InstallPatchTaskInfo(const InstallPatchTaskInfo&) = delete;
  InstallPatchTaskInfo& operator=(const InstallPatchTaskInfo&) = delete;

  // Starts the job's thread (once); the thread keeps the job alive until it
  // has posted its result.
  void Start();
  // Ends the job after the entry being applied: result "userQuitInstallTask",
  // the progress record kept for a later run.
  void Stop();

  // The game paths of the entries whose result is not 0 (yet), in order.
  std::vector<std::string> GetFailedFiles() const;
  std::vector<PatchItem> items() const;
  int result() const { return result_.load(); }
  std::uint64_t app_id() const { return task_.appId; }
  bool running() const { return running_.load(); }

  // The tool's arguments for one "dif" entry (the tool itself first).
  std::vector<std::string> tool_arguments(const std::string& game_file, const std::string& difference) const;

 private:
  void run();
  int apply(const PatchItem& item);
  int run_tool(const std::string& game_file, const std::string& difference);
  void load_progress();
  void save_progress();

  const std::string patchFolder_;
  const patch_task task_;
  const std::shared_ptr<patch_host> host_;
  const patch_environment environment_;
  std::string base_;           // the game folder, ending with "/"; "" when the task's names are unusable
  std::string packageFiles_;   // patchFolder + "diff/"

  mutable std::mutex jobMutex;
  std::vector<PatchItem> items_;
  std::atomic<int> result_{kPatchResultRunning};
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace download
