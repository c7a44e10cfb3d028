#pragma once
// UpdaterApp: the Updater's logic. A worker asks the info service whether a
// forced update is due and starts the package download; the main loop shows
// the progress every 500 ms; once the download is over an install step
// checks the package's MD5 and starts its installer. Whenever no installer
// was started the client core is started again ("-su"), except when the user
// answered Yes to the close question.
//
// Worker -> main loop messages go through one queue, as the window messages
// of a dialog did: the view is only ever called on the thread running Run().

#include "updater/package_download.h"
#include "updater/patch_information.h"
#include "updater/updater_view.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace updater {

// What the Updater needs of the world; tests replace any of it.
struct UpdaterEnvironment {
  std::string clientFolder;  // ends with "/": the client core and the package installer
  std::string cacheFolder;   // ends with "/": update_cache/ is made here
  int region = 1;
  std::string queryUrl;  // the version query's address
  std::function<std::string(const std::string& url, std::string_view body)> post;
  DownloadStarter startDownload;
  // Starts the installer of a checked package; true when it started.
  std::function<bool(const std::string& package)> install;
  // Starts the client core with "-su"; true when it started.
  std::function<bool()> relaunch;
};

// This machine's: the info service of the deployment, the libcurl download,
// RODivizod and Ravo of the client folder.
UpdaterEnvironment DefaultEnvironment(std::string clientFolder, int region);

// The version check against the client core's file version.
class ClientUpdater {
 public:
  ClientUpdater(const UpdaterEnvironment& env) : env_(env) {}
  // Queries the service; true when the reply's version is newer than the
  // client core's and marked forced (version type 1).
  bool CheckForcedUpdate();
  PatchInformation patch;

 private:
  const UpdaterEnvironment& env_;
};

class UpdaterApp {
 public:
  enum class Outcome { running, no_update, installed, failed, closed };
  // Waits before the install step, so the download's files are all closed.
  static constexpr std::chrono::milliseconds kInstallDelay{1000};
  static constexpr std::chrono::milliseconds kProgressPeriod{500};

  UpdaterApp(UpdaterEnvironment env, IUpdaterView& view);
  ~UpdaterApp();
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  // Runs to the end; returns the exit code: 0, or 1 when the client core
  // should have been started again and could not be.
  int Run();
  // The close command (Ctrl+C, SIGTERM, SIGHUP); from any thread.
  void RequestClose();
  Outcome outcome() const { return outcome_; }
  // The update cache folder.
  std::string UpdateCacheFolder() const { return env_.cacheFolder + "update_cache/"; }

 private:
  enum class Kind { no_update, version, downloading, failed, installed, close };
  struct Event {
    Kind kind;
    std::string text;
    std::unique_ptr<IPackageDownload> download;
  };

  void Post(Event event);
  void Work();     // the worker thread
  void Install();  // the install thread
  void Handle(Event& event);
  void OnTimer();
  void OnClose();
  void Relaunch();
  void Finish(Outcome outcome, bool relaunch);

  UpdaterEnvironment env_;
  IUpdaterView& view_;

  std::mutex mutex_;  // guards queue_
  std::condition_variable posted_;
  std::deque<Event> queue_;

  // Main-loop state (the thread running Run()).
  std::unique_ptr<IPackageDownload> download_;
  bool timer_ = false;
  bool finished_ = false;  // the download is over and the install step started
  bool relaunchFailed_ = false;
  Outcome outcome_ = Outcome::running;

  // Written by the worker before it posts "downloading".
  PatchInformation patch_;
  std::string packagePath_;
  std::thread worker_;
  std::thread installer_;
};

}  // namespace updater
