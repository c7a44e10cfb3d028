/*
 * Bus handlers for a game's local traces: desktop shortcuts, uninstall, the prerequisite list and
 * task, and the pre-launch check. Prerequisite tasks live in RedistTasks, a process-wide map from
 * app id to AppRedistManager guarded by a mutex. Each task is built from an environment that
 * points at two function-local static adapters: one for the platform's prerequisite lists and one
 * for HTTP/FTP downloads. PreAppAction combines the game's state, its anti-addiction limits, the
 * missing prerequisites and the download status into one JSON reply. RegisterPrerequisiteHandlers
 * binds all of this to bus messages keyed by app id.
 */
#include "core/app_install_handlers.h"

#include "account/this_user.h"
#include "core/user_settings_manager.h"
#include "download/download_task_manager.h"
#include "download/http_ftp_downloader.h"
#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/message_bus.h"
#include "library/anti_addiction.h"
#include "library/app_information.h"
#include "library/app_redist.h"
#include "library/product_library.h"
#include "webapi/library_requests.h"
#include "webapi/package_requests.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace {

constexpr const char* kComponent = "core";

// The platform's prerequisite lists and HTTP/FTP downloads of the packages.
class PlatformEnvironments final : public RedistEnvironment::Platform {
 public:
  ClientRequest::ResponseResult RequestEnvironments(std::uint64_t appId, RedistMap& redists) override {
    return ClientRequest::RequestEnvironmentByID(appId, redists);
  }
};

class HttpFtpDownloads final : public RedistEnvironment::Downloads {
 public:
  std::shared_ptr<IDownloader> MakeDownloader() override { return std::make_shared<HttpFtpDownloader>(); }
};

// The adapters are function-local statics, so the pointers stored in every environment stay valid
// for the whole process. The folder is set only when the first library folder is non-empty;
// otherwise it keeps its default.
RedistEnvironment MakeRedistEnvironment() {
  static PlatformEnvironments platform;
  static HttpFtpDownloads downloads;
  RedistEnvironment env;
  const auto libraries = UserSettingsManager::GetInstance().GetLibraryFolders();
  if (!libraries.empty() && !libraries.front().empty())
    env.folder = Trel::with_backslash(libraries.front()) + kEnvironmentFolder;
  env.platform = &platform;
  env.downloads = &downloads;
  env.tick = Trel::scaled(std::chrono::seconds(1));
  return env;
}

// One prerequisite task per game; a second request for the game stops it while it runs.
class RedistTasks {
 public:
  static RedistTasks& Instance() {
    static RedistTasks tasks;
    return tasks;
  }

  // A task that runs is stopped; one that ended (done or failed) is
  // replaced by a fresh one, so a failed task is retried with one request.
  std::string Toggle(std::uint64_t appId) {
    // Finished() is read before the reset, because the reset is what stops and joins the task. A
    // running task gives result 0 and no new task. With no entry, or an ended task, a fresh one
    // starts: first request gives 1, a request while it runs gives 0, a later request gives 1
    // again.
    if (auto earlier = TakeOut(appId)) {
      const bool ended = earlier->Finished();
      // Joined outside the lock, so progress requests of other games go on.
      earlier.reset();
      if (!ended) return R"({"result":0})";
    }
    // The missing prerequisites are collected and the task started without the lock held; only the
    // insertion into the map is guarded.
    auto manager = std::make_shared<AppRedistManager>(appId, MakeRedistEnvironment());
    manager->CollectMissing();
    manager->Start();
    std::lock_guard lock(mutex_);
    managers_[appId] = std::move(manager);
    return R"({"result":1})";
  }

  // The lock is held while the progress JSON is built, so TakeOut cannot remove and destroy the
  // manager mid-read. An unknown game gives result 0.
  std::string Progress(std::uint64_t appId) {
    std::lock_guard lock(mutex_);
    auto it = managers_.find(appId);
    if (it == managers_.end()) return R"({"result":0})";
    return R"({"result":1,"data":)" + it->second->GetProgressJson() + "}";
  }

  // Reports success even when no task existed for the game.
  std::string Cancel(std::uint64_t appId) {
    TakeOut(appId);  // stopped and joined as it goes
    return R"({"result":1})";
  }

 private:
  // Moves the manager out and erases its entry under the lock; the caller then holds the last
  // map-side reference and destroys it outside the lock.
  std::shared_ptr<AppRedistManager> TakeOut(std::uint64_t appId) {
    std::lock_guard lock(mutex_);
    auto it = managers_.find(appId);
    if (it == managers_.end()) return nullptr;
    auto manager = std::move(it->second);
    managers_.erase(it);
    return manager;
  }

  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<AppRedistManager>> managers_;  // guarded by mutex_
};

// A failed request gives "[]", so callers always get a JSON array.
std::string GetRedistsJson(std::uint64_t appId) {
  RedistMap redists;
  if (ClientRequest::RequestEnvironmentByID(appId, redists) != ClientRequest::ResponseResult::Success) return "[]";
  return RedistListJson(MissingRedists(redists));
}

// The code stays "noError" and the limits "{}" when the game is unknown, running or downloading.
// Otherwise ageLevel 3 gives noBindIdCard, ageLevel 1 keeps noError, and any other level compares
// play time with the daily limit, e.g. 30 against 60 gives antiAddictionRunAppTip.
std::string PreAppAction(std::uint64_t appId) {
  std::string code = "noError";
  std::string limits = "{}";
  auto app = ProductLibrary::GetInstance()->GetApp(appId, true);
  if (app && !app->IsRunning() && !DownloadTaskManager::GetInstance().IsAppDownloading(appId)) {
    const bool playable = app->IsWebGame() || app->IsInstalled() == installed || app->GetStatus() == running;
    AntiAddictionInfo info;
    if (playable && ClientRequest::GetAntiAddictionInfo(ThisUser::GetInstance().RavoId(), appId, &info) ==
                        ClientRequest::ResponseResult::Success) {
      limits = AntiAddictionStatusJson(info, AntiAddictionPromptJson(info, 0));
      if (info.ageLevel == 3)
        code = "noBindIdCard";
      else if (info.ageLevel != 1)
        code = info.playedTime < info.dailyLimitPlayTime ? "antiAddictionRunAppTip" : "antiAddictionTimeOverTip";
    }
  }
  const std::string redists = GetRedistsJson(appId);
  std::string status = DownloadTaskManager::GetInstance().GetAppStatusJson(appId);
  // An unknown game has no status; the reply stays JSON.
  if (status.empty()) status = "{}";
  // The flag is 1 only when the list is longer than 3 characters, so "[]" gives 0.
  return R"({"code":")" + code + R"(","hasNewVersion":0,"isHasNoInstallRedist":)" +
         (redists.size() > 3 ? "1" : "0") + R"(,"redists":)" + redists + R"(,"app":)" + status +
         R"(,"antiAddiction":)" + limits + "}";
}

}  // namespace

std::string CreateLink(std::uint64_t appId) {
  // An unknown game is ignored without any error.
  if (auto app = ProductLibrary::GetInstance()->GetApp(appId, false)) app->CreateDesktopShortcut();
  return "";
}

// Both paths are resolved with weakly_canonical and compared lexically. With library /lib:
// /lib/game gives "game" (true), /lib gives "." (false), /other gives "../other" (false). A
// library folder that fails to resolve is skipped.
bool IsInsideLibraryFolder(const std::string& folder, const std::vector<std::string>& libraryFolders) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(folder, ec);
  if (ec || folder.empty()) return false;
  for (const auto& library : libraryFolders) {
    if (library.empty()) continue;
    const fs::path root = fs::weakly_canonical(library, ec);
    if (ec) continue;
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
    return true;
  }
  return false;
}

// Downloads are cleared before the lookup, so this happens for unknown and web games too. A
// missing folder leaves gone true, so the records are still reset. A folder outside the libraries
// keeps both files and records. The install-state lock is released before kUninstallAppFinish is
// posted, which is sent in every case past the web-game check.
std::string UninstallApp(std::uint64_t appId) {
  DownloadTaskManager::GetInstance().ClearAppDownloadFiles(appId);
  auto app = ProductLibrary::GetInstance()->GetApp(appId, false);
  if (!app || app->IsWebGame()) return "";
  app->DeleteDesktopShortcut();
  auto lock = app->LockInstallState();
  const std::string folder = app->GetInstallFolder();
  std::error_code ec;
  bool gone = true;
  if (!folder.empty() && fs::is_directory(folder, ec)) {
    if (IsInsideLibraryFolder(folder, UserSettingsManager::GetInstance().GetLibraryFolders())) {
      gone = Trel::delete_folder(folder);
    } else {
      Trel::log::warning(kComponent, "app {}: {} is not inside a library folder; its files stay", appId, folder);
      gone = false;
    }
  }
  if (gone) {
    app->Uninstall();
    app->SetInstallFolder("");
    app->SetStatus(noInstall);
  }
  lock.unlock();
  Trel::bus::post<kUninstallAppFinish>(static_cast<unsigned long long>(appId));
  return "";
}

// Each handler takes the app id and returns its reply string.
void RegisterPrerequisiteHandlers() {
  namespace bus = Trel::bus;
  bus::register_handler<kPreAppAction>([](unsigned long long appId) { return PreAppAction(appId); });
  bus::register_handler<kGetRedists>([](unsigned long long appId) { return GetRedistsJson(appId); });
  bus::register_handler<kCreateRedistsTask>(
      [](unsigned long long appId) { return RedistTasks::Instance().Toggle(appId); });
  bus::register_handler<kGetRedistsTask>(
      [](unsigned long long appId) { return RedistTasks::Instance().Progress(appId); });
  bus::register_handler<kDeleteRedistsTask>(
      [](unsigned long long appId) { return RedistTasks::Instance().Cancel(appId); });
}
