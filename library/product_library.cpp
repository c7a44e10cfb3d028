/*
 * Keeps the shared cache of app records and answers the library's bus calls from it. GetApp is the
 * entry point for most work: it serves the cached record, or fetches one through Fetch outside
 * mutex_ and lets parallel callers for the same id wait on one shared future in fetching_. The
 * scans walk each library folder's manifests and refresh the install state of the matching
 * records. ShutdownApp and MinimizeAppWindows queue delayed work on closer threads, which the
 * destructor wakes and joins. The injected parts are read under partsMutex_ and used only after it
 * is released.
 */
#include "library/product_library.h"

#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "library/app_json.h"
#include "library/app_manifest.h"
#include "library/detail/replace_file.h"
#include "webapi/package_requests.h"
#include "webapi/signing.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

constexpr char kComponent[] = "library";

// The unparsed marker is one value, not a ceiling: ids above 2^31 are games too.
bool is_platform_app_id(std::uint64_t appId) {
  // Rejects the reserved ids and the one marker value an unfilled record carries.
  return appId > ProductLibrary::kLastReservedAppId && appId != AppInformation::kUnparsedAppId;
}

}  // namespace

ProductLibrary* ProductLibrary::GetInstance() {
  // A function-local static, built on the first call with no parts and the process's bus.
  static ProductLibrary library;
  return &library;
}

class ProductLibrary::CheckerGames final : public AntiAddictionChecker::Games {
 public:
  explicit CheckerGames(ProductLibrary& library) : library_(library) {}
  // Goes through GetApp without force, so the checker's lookup of an uncached app may start a
  // platform request.
  std::shared_ptr<AppInformation> FindApp(std::uint64_t appId) override { return library_.GetApp(appId, false); }
  void ShutdownApp(std::uint64_t appId) override { library_.ShutdownApp(appId); }
  void MinimizeApp(std::uint64_t appId) override { library_.MinimizeAppWindows(appId); }

 private:
  ProductLibrary& library_;
};

ProductLibrary::ProductLibrary() : ProductLibrary(Parts{}) {}

ProductLibrary::ProductLibrary(Parts parts, Trel::bus::ravo_bus& bus) : bus_(bus), parts_(std::move(parts)) {
  RegisterHandlers();
  AntiAddictionChecker::Parts checks = parts_.playTime;
  if (!checks.games) {
    // Used only when the caller gave no games of its own; checkerGames_ is declared before
    // checker_, so it is destroyed after the checker that points at it.
    checkerGames_ = std::make_unique<CheckerGames>(*this);
    checks.games = checkerGames_.get();
  }
  checker_ = std::make_unique<AntiAddictionChecker>(checks, bus_, parts_.playTimeClock);
  // The handlers are registered before the checker exists; none of them uses the checker.
  checker_->Init();
}

ProductLibrary::~ProductLibrary() {
  // Stopping the checker first ends its calls into ShutdownApp and MinimizeAppWindows. Once
  // stopping_ is set, AfterCloseDelay starts no new thread, and the notify makes each waiting
  // thread's wait_for return true, so its work is skipped.
  checker_->Stop();
  std::vector<Closer> closers;
  {
    std::lock_guard lock(closersMutex_);
    stopping_ = true;
    closers.swap(closers_);
  }
  closersWake_.notify_all();
  // Joined outside the lock, because each thread takes closersMutex_ again when its wait ends.
  for (auto& c : closers) c.thread.join();
}

void ProductLibrary::SetLibraryFolders(const LibraryFolders* folders) {
  std::lock_guard lock(partsMutex_);
  parts_.folders = folders;
}

void ProductLibrary::SetInstallReports(InstallReports* reports) {
  std::lock_guard lock(partsMutex_);
  parts_.installReports = reports;
}

void ProductLibrary::RegisterHandlers() {
  namespace bus = Trel::bus;
  bus::register_handler<kGetApps>(bus_, [this] { return GetAppsJson(); });
  bus::register_handler<kGetApp>(bus_, [this](unsigned long long appId, bool force) {
    return AppInformationToJson(GetApp(appId, force));
  });
  bus::register_handler<kGetAppStoreUrl>(bus_, [this](unsigned long long appId) { return GetAppStoreUrl(appId); });
  bus::register_handler<kGetManifest>(bus_, [this](unsigned long long appId) { return GetManifestJson(appId); });
  bus::register_handler<kSetManifest>(bus_, [this](std::string json) { return SetManifestJson(json); });
  bus::register_handler<kOpenAppConfig>(bus_, [this](unsigned long long appId) {
    auto app = GetApp(appId, false);
    return app && app->OpenConfigExe();
  });
  bus::register_handler<kOpenAppDir>(bus_, [this](unsigned long long appId) {
    auto app = GetApp(appId, false);
    return app && app->OpenInstallFolder();
  });
  bus::register_handler<kOpenAppSaveDir>(bus_, [this](unsigned long long appId) {
    auto app = GetApp(appId, false);
    return app && app->OpenSaveDataFolder();
  });
  bus::subscribe<kInstallAppFinish>(
      bus_, [this](unsigned long long appId, std::string path, int) { OnInstallAppFinish(appId, path); }, "applib");
}

std::shared_ptr<AppInformation> ProductLibrary::Fetch(std::uint64_t appId) {
  Platform* platform;
  {
    std::lock_guard lock(partsMutex_);
    platform = parts_.platform;
  }
  // Without an injected platform, the process's own request is used, parsed with
  // ParseAppInformation.
  auto app = platform ? platform->RequestApp(appId) : ClientRequest::RequestAppByID(appId, ParseAppInformation);
  // A reply about another app, or a record that was never filled, is not this app's.
  if (!app || app->appId != appId || !is_platform_app_id(app->appId)) {
    // For an unfilled record, the logged id is the marker value.
    if (app) Trel::log::warning(kComponent, "platform record for app {} refused (it names app {})", appId, app->appId);
    return nullptr;
  }
  return app;
}

std::shared_ptr<AppInformation> ProductLibrary::FindApp(std::uint64_t appId) const {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(appId);
  return it == apps_.end() ? nullptr : it->second;
}

std::shared_ptr<AppInformation> ProductLibrary::AddIfAbsent(std::shared_ptr<AppInformation> app) {
  if (!app) return nullptr;
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry untouched and returns it, so the caller always gets the
  // record that is cached.
  return apps_.try_emplace(app->appId, std::move(app)).first->second;
}

std::shared_ptr<AppInformation> ProductLibrary::GetApp(std::uint64_t appId, bool force) {
  if (force) {
    // A forced lookup neither joins nor registers in fetching_, so it can run alongside a plain
    // lookup of the same id.
    auto fetched = Fetch(appId);  // without the lock: a request may take many seconds
    if (!fetched) return nullptr;
    std::lock_guard lock(mutex_);
    auto& slot = apps_[appId];
    // Keeps the locally worked-out state, such as the install folder and status, on the fresh
    // platform record.
    if (slot) fetched->AdoptLocalState(*slot);
    slot = fetched;
    return slot;
  }
  // Reserved ids return null without a request; the forced path skips this check, but Fetch
  // refuses them there.
  if ((appId >> 32) == 0 && appId <= kLastReservedAppId) return nullptr;
  std::promise<std::shared_ptr<AppInformation>> answer;
  std::shared_future<std::shared_ptr<AppInformation>> pending;
  {
    std::lock_guard lock(mutex_);
    if (auto it = apps_.find(appId); it != apps_.end()) return it->second;
    // The first caller for an id puts its future here; every later caller takes a copy and waits
    // on it outside the lock.
    if (auto it = fetching_.find(appId); it != fetching_.end())
      pending = it->second;
    else
      fetching_.emplace(appId, answer.get_future().share());
  }
  // Blocks until the first caller's set_value, and gets null when that fetch failed.
  if (pending.valid()) return pending.get();
  std::shared_ptr<AppInformation> fetched;
  try {
    fetched = Fetch(appId);
  } catch (const std::exception& e) {
    Trel::log::error(kComponent, "lookup of app {} failed: {}", appId, e.what());
  }
  {
    std::lock_guard lock(mutex_);
    fetching_.erase(appId);
    if (fetched) {
      auto& slot = apps_[appId];
      if (!slot) slot = fetched;  // a forced lookup may have stored one meanwhile
      // Every caller, waiters included, then receives the same shared record that is in the cache.
      fetched = slot;
    }
  }
  // Set after the lock is released; the id has already left fetching_, so a later call finds the
  // cached record instead.
  answer.set_value(fetched);
  return fetched;
}

std::vector<std::string> ProductLibrary::AppsFolders() {
  const LibraryFolders* folders;
  {
    std::lock_guard lock(partsMutex_);
    folders = parts_.folders;
  }
  std::vector<std::string> apps;
  if (!folders) {
    // exchange makes the warning appear once for the life of the library, however many scans run.
    if (!toldFolders_.exchange(true))
      Trel::log::warning(kComponent, "no library folders are wired: no installed game is found");
    return apps;
  }
  for (const auto& folder : folders->Folders())
    if (!folder.empty()) apps.push_back(Trel::get_apps_folder(folder));
  return apps;
}

std::vector<std::uint64_t> ProductLibrary::LoadInstalledApps() {
  std::vector<std::uint64_t> ids;
  for (const auto& appsFolder : AppsFolders()) {
    // The non-forced GetApp may fetch an unknown app; reserved ids and failed fetches are skipped,
    // and an app with manifests in two folders is listed once per manifest.
    for (const auto& manifest : AppManifest::GetAllAppManifest(appsFolder)) {
      auto app = GetApp(manifest.appid, false);
      if (!app) continue;
      app->RefreshInstallState(appsFolder);
      ids.push_back(app->appId);
    }
  }
  Trel::log::info(kComponent, "{} installed app(s) found in the library folders", ids.size());
  return ids;
}

std::vector<std::uint64_t> ProductLibrary::GetInstalledAppIds() {
  std::vector<std::uint64_t> ids;
  for (const auto& appsFolder : AppsFolders()) {
    for (const auto& manifest : AppManifest::GetAllAppManifest(appsFolder)) {
      auto app = FindApp(manifest.appid);
      // Never fetches: manifests of uncached apps are skipped, and an id is kept only when
      // RefreshInstallState returns true.
      if (app && app->RefreshInstallState(appsFolder)) ids.push_back(manifest.appid);
    }
  }
  return ids;
}

void ProductLibrary::ReplaceApps(const std::string& text) {
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> apps;
  Trel::json_document doc(text);
  const rapidjson::Value* result = doc.find_member("result");
  if (result && result->IsArray()) {
    for (const auto& group : result->GetArray()) {
      const rapidjson::Value* list = Trel::json::find(group, "apps");
      if (!list || !list->IsArray()) continue;
      for (const auto& object : list->GetArray()) {
        auto app = ParseAppInformation(object);
        // try_emplace keeps the first record of an id; a reply without a "result" array leaves the
        // map empty, so the swap clears the cache.
        apps.try_emplace(app->appId, std::move(app));
      }
    }
  }
  std::lock_guard lock(mutex_);
  // The lock is declared after the local map, so the old records are released after the lock is
  // freed.
  apps_.swap(apps);
}

std::string ProductLibrary::GetAppsJson() const {
  std::vector<std::shared_ptr<AppInformation>> records;
  {
    std::lock_guard lock(mutex_);
    records.reserve(apps_.size());
    for (const auto& [id, app] : apps_)
      if (app && !app->name.empty()) records.push_back(app);
  }
  rapidjson::StringBuffer buffer;
  AppJsonWriter writer(buffer);
  writer.StartObject();
  for (const auto& app : records) {
    const std::string key = std::to_string(app->appId);
    writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    WriteAppInformationJson(app, writer);
  }
  writer.EndObject();
  // Built from the buffer's size rather than its first zero byte.
  return {buffer.GetString(), buffer.GetSize()};
}

std::string ProductLibrary::GetManifestJson(std::uint64_t appId) {
  auto app = GetApp(appId, false);
  // An unknown or reserved app gets an empty reply.
  if (!app) return {};
  // A game without an install folder has no apps folder: its manifest is
  // neither read nor written, and the reply shows the defaults.
  AppManifest manifest(appId, true, app->GetLibraryFolder());
  // Reading never replaces a file that is not a manifest: it may still be
  // the user's, and only a change of the settings writes over it.
  if (manifest.Unreadable()) manifest.Discard();
  return manifest.ToJson();
}

std::string ProductLibrary::SetManifestJson(const std::string& json) {
  // Only the four user settings of the parsed JSON are used; the reply is the manifest's JSON
  // after they are set.
  const app_manifest_info wanted = AppManifest::ParseJson(json);
  auto app = GetApp(wanted.appid, false);
  if (!app) return {};
  AppManifest manifest(wanted.appid, true, app->GetLibraryFolder());
  manifest.info.language = wanted.language;
  manifest.info.autoUpdateBehavior = wanted.autoUpdateBehavior;
  manifest.info.cloudStorage = wanted.cloudStorage;
  manifest.info.isGameOverlayerEnable = wanted.isGameOverlayerEnable;
  return manifest.ToJson();
}

std::string ProductLibrary::GetAppStoreUrl(std::uint64_t appId) {
  auto app = GetApp(appId, false);
  if (!app) return {};
  // Asked only while the URL is empty, so a platform that gives "" is asked again on the next
  // call.
  if (app->GetStoreUrl().empty()) {
    Platform* platform;
    {
      std::lock_guard lock(partsMutex_);
      platform = parts_.platform;
    }
    app->SetStoreUrl(platform ? platform->RequestStoreUrl(appId) : ClientRequest::RequestStoreUrl(appId));
  }
  return app->GetStoreUrl();
}

void ProductLibrary::OnInstallAppFinish(std::uint64_t appId, const std::string& path) {
  auto app = GetApp(appId, false);
  if (!app) return;
  if (IsSafeFolderName(app->projectName) && !path.empty()) {
    // Built from the reported path, turned into the internal form and given a trailing separator,
    // then the project name and "/".
    app->SetInstallFolder(Trel::with_backslash(Trel::to_internal_path(path)) + app->projectName + "/");
  } else {
    Trel::log::warning(kComponent, "app {}: project name is not a folder name; install folder not set", appId);
  }
  app->IsInstalled();
  InstallReports* reports;
  {
    std::lock_guard lock(partsMutex_);
    reports = parts_.installReports;
  }
  // The pointer is read under partsMutex_ and the report is made after the lock is released.
  if (reports) reports->InstallSucceeded(appId);
  else if (!toldInstallReports_.exchange(true))
    Trel::log::warning(kComponent, "no install reports are wired: app {}'s install is not reported", appId);
}

void ProductLibrary::KillAppProcesses(std::uint64_t appId) {
  auto app = GetApp(appId, false);
  if (!app) return;
  // The real-run program first, then the launcher; only the file name is used, so every process
  // with that name is ended.
  for (const auto* path : {&app->realRunExePath, &app->launchExePath}) {
    const std::string program = Trel::get_file_name(*path);
    if (!program.empty()) Trel::kill_processes(program);
  }
}

void ProductLibrary::ShutdownApp(std::uint64_t appId) {
  // Capturing this is sound only because the destructor joins every closer thread before the
  // library goes.
  AfterCloseDelay([this, appId] { KillAppProcesses(appId); });
}

void ProductLibrary::MinimizeAppWindows(std::uint64_t appId) {
  AfterCloseDelay([this, appId] {
    auto app = GetApp(appId, false);
    if (!app) return;
    for (const auto* path : {&app->realRunExePath, &app->launchExePath}) {
      const std::string program = Trel::get_file_name(*path);
      if (!program.empty()) Trel::show_process_windows(program);
    }
  });
}

void ProductLibrary::AfterCloseDelay(std::function<void()> work) {
  std::lock_guard lock(closersMutex_);
  if (stopping_) return;
  // Finished closers are reaped here; done is set as a thread's last step, so this join does not
  // wait on running work.
  std::erase_if(closers_, [](Closer& c) {
    if (!c.done->load()) return false;
    c.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, done, work = std::move(work)] {
    bool stopped;
    {
      std::unique_lock wait(closersMutex_);
      // The predicate makes wait_for return true as soon as stopping_ is set, and false once the
      // scaled delay (kCloseDelay, three seconds before scaling) has passed.
      stopped = closersWake_.wait_for(wait, Trel::scaled(kCloseDelay), [this] { return stopping_; });
    }
    if (!stopped) {
      try {
        work();
      } catch (const std::exception& e) {
        Trel::log::error(kComponent, "closing a game failed: {}", e.what());
      }
    }
    // Set whether the work ran, was skipped or threw.
    done->store(true);
  });
  // Pushed under the same lock as the stopping_ check, so the destructor's swap sees every thread
  // that was started.
  closers_.push_back(Closer{std::move(thread), std::move(done)});
}

bool ProductLibrary::WritePlayTimeRecord(std::uint64_t ravoId, std::uint64_t appId, const std::string& date,
                                         int minutes) {
  const UserData* userData;
  {
    std::lock_guard lock(partsMutex_);
    userData = parts_.userData;
  }
  const std::string folder =
      fmt::format("{}antiaddiction/{}/", userData ? userData->Folder() : Trel::get_user_data_folder(), ravoId);
  if (!Trel::create_directories(folder)) {
    Trel::log::warning(kComponent, "cannot create {}", folder);
    return false;
  }
  rapidjson::StringBuffer buffer;
  AppJsonWriter w(buffer);
  w.StartObject();
  w.Key("d");
  w.String(date.data(), static_cast<rapidjson::SizeType>(date.size()));
  w.Key("t");
  w.Int(minutes);
  w.EndObject();
  // For app 10000700, the whole file "<folder>10000700.json" is written; on failure the method
  // returns before the post.
  if (!library::detail::write_whole_file(fmt::format("{}{}.json", folder, appId), buffer.GetString())) return false;
  // Posts the signed-in user's id rather than ravoId, and raises the minutes to at least 1, so 0
  // becomes 1.
  Trel::bus::post<kAppPlayTimeRecorded>(bus_, ClientRequest::CurrentRavoId(), appId, std::max(minutes, 1));
  return true;
}
