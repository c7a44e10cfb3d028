/*
 * Drives a forced client update across three threads. The worker thread (Work) asks the version
 * service, resets the update cache folder and starts the download. The install thread (Install)
 * later checks the package's MD5 and starts the installer. Both threads report only by posting
 * Events into the mutex-guarded queue. The thread in Run() drains that queue, so view calls and
 * the main-loop state (download_, timer_, outcome_) stay on that one thread.
 */
#include "updater/updater_app.h"

#include "foundation/client_package.h"
#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/version.h"
#include "platform/process.h"
#include "updater/info_query.h"
#include "webapi/cipher.h"
#include "webapi/hardware_info.h"

#include <fmt/format.h>

namespace updater {

namespace {

constexpr char kComponent[] = "updater";
constexpr char kVersionQueryBody[] = R"(JsonData={"Code":"10030"})";
constexpr char kClientProgram[] = "Ravo";

}  // namespace

// Fills every hook with this machine's actions. The install and relaunch lambdas capture the
// normalized client folder by value, so they stay valid after env is moved into UpdaterApp.
UpdaterEnvironment DefaultEnvironment(std::string clientFolder, int region) {
  UpdaterEnvironment env;
  env.clientFolder = Trel::with_backslash(clientFolder);
  env.cacheFolder = Trel::get_cache_folder();
  env.region = region;
  env.queryUrl = VersionQueryUrl();
  env.post = PostQuery;
  env.startDownload = StartResumingDownload;
  env.install = [folder = env.clientFolder](const std::string& package) {
    return Trel::start_client_package_installer(folder, package) == Trel::package_start::started;
  };
  env.relaunch = [folder = env.clientFolder] {
    platform::spawn_options options;
    options.working_folder = folder;
    return platform::start({folder + kClientProgram, "-su"}, options, nullptr);
  };
  return env;
}

bool ClientUpdater::CheckForcedUpdate() {
  const std::string local = Trel::CLocalConfigure::GetFileVersion(env_.clientFolder + kClientProgram);
  PatchInformation fresh;
  // fresh is assigned to patch even when the query fails, so a failed query leaves patch empty
  // rather than holding an earlier reply. Reply code 1 is the only one accepted.
  const int code = ReadPatchReply(env_.post(env_.queryUrl, kVersionQueryBody), env_.region, fresh);
  patch = fresh;
  if (code != 1 || !patch.valid) {
    Trel::log::info(kComponent, "no usable version reply (code {})", code);
    return false;
  }
  if (!Trel::is_newer_version(local, patch.version)) {
    Trel::log::info(kComponent, "the client ({}) is current; the service offers {}", local, patch.version);
    return false;
  }
  // A newer version whose type is not 1 is not a forced update, so Work posts no_update and the
  // client core is started again.
  return patch.versionType == 1;
}

UpdaterApp::UpdaterApp(UpdaterEnvironment env, IUpdaterView& view) : env_(std::move(env)), view_(view) {}

UpdaterApp::~UpdaterApp() {
  download_.reset();
  if (worker_.joinable()) worker_.join();
  if (installer_.joinable()) installer_.join();
}

void UpdaterApp::Post(Event event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
  }
  posted_.notify_all();
}

void UpdaterApp::RequestClose() { Post({Kind::close, {}, nullptr}); }

int UpdaterApp::Run() {
  view_.SetPercent(0, "00%");
  worker_ = std::thread([this] { Work(); });
  auto next_tick = std::chrono::steady_clock::now();
  // Each pass waits for events, and while the progress timer is on it also wakes at next_tick.
  // Events are swapped out under the lock and handled without it, so a slow view call never blocks
  // a poster. Once an event sets an outcome, the rest of that batch is skipped.
  while (outcome_ == Outcome::running) {
    std::unique_lock lock(mutex_);
    if (timer_) {
      posted_.wait_until(lock, next_tick, [this] { return !queue_.empty(); });
    } else {
      posted_.wait(lock, [this] { return !queue_.empty(); });
    }
    std::deque<Event> events;
    events.swap(queue_);
    lock.unlock();
    for (auto& e : events) {
      if (outcome_ == Outcome::running) Handle(e);
    }
    if (timer_ && outcome_ == Outcome::running && std::chrono::steady_clock::now() >= next_tick) {
      OnTimer();
      next_tick = std::chrono::steady_clock::now() + Trel::scaled(kProgressPeriod);
    }
  }
  view_.Close();
  download_.reset();
  if (worker_.joinable()) worker_.join();
  if (installer_.joinable()) installer_.join();
  // Only a failed relaunch changes the exit code; a failed update whose relaunch worked still
  // returns 0.
  return relaunchFailed_ ? 1 : 0;
}

void UpdaterApp::Handle(Event& e) {
  switch (e.kind) {
    // no_update and failed start the client core again. installed does not, because the installer
    // was started. A confirmed close ends without a relaunch.
    case Kind::no_update: return Finish(Outcome::no_update, true);
    case Kind::version: return view_.SetVersion("v" + e.text);
    case Kind::downloading:
      download_ = std::move(e.download);
      timer_ = true;
      return;
    case Kind::failed: return Finish(Outcome::failed, true);
    case Kind::installed: return Finish(Outcome::installed, false);
    case Kind::close: return OnClose();
  }
}

void UpdaterApp::OnTimer() {
  const double done = download_ ? download_->PercentDone() : 0.0;
  // PercentDone of 7.6 truncates to 7 and is shown as "07%". Before any download exists, 0 is
  // shown.
  const int percent = std::clamp(static_cast<int>(done), 0, 100);
  view_.SetPercent(percent, fmt::format("{:02d}%", percent));
  if (!download_) return;
  const auto state = download_->GetState();
  // A failed or stopped download also goes to the install step. There a digest that does not match
  // the checksum posts failed, which starts the client core again.
  if (state == IPackageDownload::State::complete || state == IPackageDownload::State::failed ||
      state == IPackageDownload::State::stopped) {
    download_.reset();
    finished_ = true;
    timer_ = false;
    installer_ = std::thread([this] { Install(); });
  }
}

void UpdaterApp::OnClose() {
  // The timer and the download are paused while the question is open, and both are restored on No.
  // ConfirmClose blocks the main loop meanwhile, so posted events wait in the queue.
  const bool timer = timer_;
  timer_ = false;
  if (download_) download_->Stop();
  if (view_.ConfirmClose(kCloseQuestion, kCloseCaption)) {
    // The user gave up the update: nothing is started.
    Trel::log::info(kComponent, "closed by the user");
    return Finish(Outcome::closed, false);
  }
  timer_ = timer;
  if (download_) download_->Resume();
  // After the download the install step decides: its result ends the
  // Updater, with a relaunch when no installer started.
}

void UpdaterApp::Finish(Outcome outcome, bool relaunch) {
  outcome_ = outcome;
  if (relaunch) Relaunch();
}

void UpdaterApp::Relaunch() {
  if (!env_.relaunch || !env_.relaunch()) {
    relaunchFailed_ = true;
    Trel::log::error(kComponent, "cannot start the client core again from {}", env_.clientFolder);
  }
}

void UpdaterApp::Work() {
  try {
    ClientUpdater updater(env_);
    // Every path ends by posting no_update, failed or downloading, and that event decides what the
    // main loop does next.
    if (!updater.CheckForcedUpdate()) return Post({Kind::no_update, {}, nullptr});
    const std::string folder = UpdateCacheFolder();
    // Nothing of an earlier run is kept: its package may be of another version.
    Trel::delete_folder(folder);
    if (!Trel::create_directories(folder)) {
      Trel::log::error(kComponent, "cannot create {}", folder);
      return Post({Kind::failed, {}, nullptr});
    }
    // These fields are written before the downloading event is posted. The queue's mutex orders
    // the writes before Install reads them on the thread that OnTimer starts.
    patch_ = updater.patch;
    Post({Kind::version, patch_.version, nullptr});
    auto download = env_.startDownload(patch_.downloadURL, folder);
    if (!download) return Post({Kind::failed, {}, nullptr});
    packagePath_ = download->FilePath();
    Post({Kind::downloading, {}, std::move(download)});
  } catch (const std::exception& e) {
    Trel::log::error(kComponent, "the update check stopped: {}", e.what());
    Post({Kind::failed, {}, nullptr});
  }
}

void UpdaterApp::Install() {
  try {
    std::this_thread::sleep_for(Trel::scaled(kInstallDelay));
    const std::string& package = packagePath_;
    const std::string digest = Md5HexOfFile(package);
    if (digest.empty() || digest != patch_.checksum) {
      Trel::log::error(kComponent, "the package {} does not match its checksum", package);
      return Post({Kind::failed, {}, nullptr});
    }
    // A missing install hook counts as not started, which posts failed and starts the client core
    // again.
    const bool started = env_.install && env_.install(package);
    Post({started ? Kind::installed : Kind::failed, {}, nullptr});
  } catch (const std::exception& e) {
    Trel::log::error(kComponent, "the install step stopped: {}", e.what());
    Post({Kind::failed, {}, nullptr});
  }
}

}  // namespace updater
