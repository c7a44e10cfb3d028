#pragma once
// The install of finished downloads: each install runs on a thread of its
// own (a loose-file package is recorded where it lies, a 7z package is
// unpacked and moved into place whole, an installer package runs the
// platform's installer), and a copy from a local folder on a copy thread.
// What an install needs of the task list and the library comes through
// `InstallHost`, and its results are posted to the host; every thread is
// joined by its owner (`Reap`, `JoinAll`). An install thread counts as
// ended once its last result has run at the host.
//
// `Stop` (the client quits) ends a running unpack or copy within about a
// second: the task keeps its installing status, as after a kill, so the
// store brings it back and the next start unpacks it again. The host hears
// no result of a stopped install (nor an installer's result after the
// stop); its owner tells the user interface what was stopped (`Stopped`).
//
// Lock: `threadMutex_` guards the thread lists and the stopped installs; it
// is taken with no other lock held and no host call is made under it.

#include "download/download_task_info.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

// Codes of kInstallAppFinish after a 7z package install.
inline constexpr int kInstallFailed = 0;   // nothing installed (the archive is kept)
inline constexpr int kInstallDone = 1;
inline constexpr int kInstallDamaged = 2;  // installed, but files differ from the package's list
// Codes of a loose-file or installer package: the install result, where 0
// is success.
inline constexpr int kInstallFilesFailed = 2;   // the files could not be put in place
inline constexpr int kInstallerNotStarted = 3;  // an installer package whose installer did not run
// The failure code of a package type's download or install: never one its
// user interface reads as installed.
constexpr int InstallFailureCode(std::int32_t type) { return type == kTask7z ? kInstallFailed : kInstallFilesFailed; }

namespace download {

// An install the quit cut short, as the user interface hears of it: the
// failure code of its package type.
struct StoppedInstall {
  std::uint64_t appId = 0;
  std::string folder;
  int code = 0;
};

// What the installs need of the task list's owner; called on the install
// and copy threads, never under the pipeline's lock. What an install tells
// (InstallFinished, DropTask, SaveTasks, InstallerDone) reaches the host
// through PostResult, in the order it was told; the questions (RecordInstall,
// RunInstaller, GameKnown) and InstallPatch are asked on the install thread.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  // Runs `result` where the host's state lives (its own sequence), behind
  // the results posted before it; a host without one runs it at once.
  virtual void PostResult(const std::function<void()>& result) { result(); }
  // Tells the user interface how the install of an app into `folder` ended.
  virtual void InstallFinished(std::uint64_t appId, const std::string& folder, int code) = 0;
  // Records the install in the library; false with the reason in `why`.
  virtual bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder,
                             std::string& why) = 0;
  // Starts the platform's installer of an installer package: 0 when started
  // (`done` hears its result once, from another thread), any other result
  // when not (`done` never runs).
  virtual int RunInstaller(const DownloadTaskInfo& task, std::function<void(int result)> done) = 0;
  // Whether the library knows the game (true when no library is there to ask).
  virtual bool GameKnown(std::uint64_t appId) const = 0;
  // The task leaves the list and its download's files go.
  virtual void DropTask(std::uint64_t appId) = 0;
  // The task list is written to the store.
  virtual void SaveTasks() = 0;
  // A downloaded patch is applied by the updates (on the install thread).
  virtual void InstallPatch(const DownloadTaskPtr& task) = 0;
  // An installer package's result came in: the queue may move on.
  virtual void InstallerDone() = 0;
};

class InstallPipeline {
 public:
  explicit InstallPipeline(InstallHost& host) : host_(host) {}
  ~InstallPipeline() { JoinAll(); }
  InstallPipeline(const InstallPipeline&) = delete;
  InstallPipeline& operator=(const InstallPipeline&) = delete;

  // Installs a finished download on a thread of its own; the store forgets
  // the task only once the install has ended.
  void Start(const DownloadTaskPtr& task);
  // Joins the install threads that have ended (all of them: waits for them).
  void Reap(bool all);
  // An install thread runs or waits to be joined.
  bool Busy();
  // Copies a game's files from a local folder into `apps`/`project`/ on a
  // copy thread and records the install; the result is always told.
  void CopyFromLocal(std::uint64_t appId, const std::string& source, const std::string& apps,
                     const std::string& project);
  // Waits for the copy threads.
  void JoinCopies();
  // Ends the running unpacks and copies and starts none; their threads end
  // within kStopGrace of the extractor and are joined as before. From any
  // thread; once.
  void Stop() { stop_.request_stop(); }
  // The installs Stop cut short, in the order they stopped.
  std::vector<StoppedInstall> Stopped();
  // Waits for every install and copy thread.
  void JoinAll() {
    Reap(true);
    JoinCopies();
  }

  // The installs themselves, on the calling thread.
  void InstallLooseFiles(const DownloadTaskPtr& task);
  void RunPackageInstaller(const DownloadTaskPtr& task);
  void Install7z(const DownloadTaskPtr& task);

 private:
  struct InstallThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Fail(const DownloadTaskPtr& task, const std::string& why);
  // The install ends with the stop: its task stays as it is, for the store.
  void Halted(std::uint64_t appId, const std::string& folder, int code, const std::string& what);
  // The results, posted to the host.
  void Finished(std::uint64_t appId, const std::string& folder, int code);
  void Drop(std::uint64_t appId);

  InstallHost& host_;
  std::stop_source stop_;
  std::mutex threadMutex_;  // guards the thread lists and stopped_; taken alone
  std::vector<InstallThread> installThreads_;
  std::vector<std::thread> copyThreads_;
  std::vector<StoppedInstall> stopped_;
};

}  // namespace download
