#include "core/client_core.h"
#include "core/app_install_handlers.h"

#include "account/this_user.h"
#include "chat/chat_client_worker.h"
#include "chat/chat_http_request.h"
#include "chat/chat_json.h"
#include "core/client_updater.h"
#include "core/cloud_save_sync.h"
#include "webapi/statistics_reports.h"
#include "core/download_environment.h"
#include "core/user_settings_manager.h"
#include "foundation/deployment.h"
#include "foundation/files.h"
#include "foundation/folders.h"
#include "foundation/language.h"
#include "foundation/log.h"
#include "foundation/message_bus.h"
#include "foundation/process.h"
#include "foundation/registry.h"
#include "foundation/url.h"
#include "gameservices/app_data_backup.h"
#include "gameservices/ravo_factory.h"
#include "gameservices/remote_storage.h"
#include "library/app_json.h"
#include "library/product_library.h"
#include "library/user_classification_apps.h"
#include "localapi/broadcast_station.h"
#include "localapi/game_session_routes.h"
#include "localapi/local_http_server.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/scheme_handler.h"
#include "webapi/hardware_info.h"
#include "webapi/net_visit.h"
#include "webapi/library_requests.h"
#include "webapi/packaging_tool.h"
#include "webapi/service_settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr char kComponent[] = "core";
constexpr char kProgramPathKey[] = "SOFTWARE\\Ravo\\Ravo";
constexpr char kUrlScheme[] = "pelmo";

std::string g_serviceDomain;
std::string g_chatDiscoveryBaseUrl;

std::string RunningProgramPath() { return platform::executable_path().string(); }

std::string MachineOsName() {
  auto probe = MakeLinuxSystemProbe();
  return hardware_text::OsName(probe->os_product_name(), probe->is_64bit());
}

void ShowRefusal(const std::string& text, const std::string& caption) {
  Trel::log::error(kComponent, "{}: {}", caption, text);
  platform::open_with_desktop(Trel::deployment::instance().get(Trel::keys::WebSiteUrl));
}

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

const std::string& ServiceDomain() { return g_serviceDomain; }
const std::string& ChatDiscoveryBaseUrl() { return g_chatDiscoveryBaseUrl; }

namespace {

// The parts the broadcast station needs of the components around it.
class LibraryAppRecords final : public broadcast_station::app_records {
 public:
  std::optional<std::string> app_json(unsigned long long appId) const override {
    std::string json = AppInformationToJson(ProductLibrary::GetInstance()->GetApp(appId, false));
    if (json.empty()) return std::nullopt;  // no record (or no name): the event is not pushed
    return json;
  }
};

class DownloadTaskReports final : public broadcast_station::task_reports {
 public:
  std::string task_json(const std::shared_ptr<DownloadTaskInfo>& task) const override {
    return task ? DownloadTaskManager::TaskReportJson(*task) : std::string();
  }
};

class ChatPushTexts final : public broadcast_station::chat_texts {
 public:
  std::string chat_message_json(std::shared_ptr<chat::UserChatMessage> m,
                                std::shared_ptr<chat::PersonaInformation> persona) const override {
    return m ? chat_json::user_chat_message_to_json(*m, persona) : std::string();
  }
  std::string notification_json(std::shared_ptr<chat::PushNotificationMessage> n,
                                std::shared_ptr<chat::PersonaInformation> persona) const override {
    if (!n) return std::string();
    std::string app = AppInformationToJson(ProductLibrary::GetInstance()->GetApp(n->app_id(), false));
    return chat_json::push_notification_message_to_json(
        *n, persona, app.empty() ? std::nullopt : std::optional<std::string>(std::move(app)));
  }
  std::string feed_json(std::shared_ptr<chat::UserFeedMessage> f,
                        std::shared_ptr<chat::PersonaInformation>) const override {
    return f ? chat_json::user_feed_message_to_json(*f) : std::string();
  }
};

const LibraryAppRecords kLibraryAppRecords;
const DownloadTaskReports kDownloadTaskReports;
const ChatPushTexts kChatPushTexts;

// The game-session routes of the local API ask the game launch.
class LauncherGameSession final : public localapi::game_session {
 public:
  explicit LauncherGameSession(GameLauncher& launcher) : launcher_(launcher) {}
  void overlay_window(std::uint64_t appId) override { launcher_.SetOverlayWindow(appId); }
  std::string anti_addiction(std::uint64_t appId) override { return launcher_.AntiAddictionReply(appId); }
  void shutdown_app(std::uint64_t appId) override { ProductLibrary::GetInstance()->ShutdownApp(appId); }

 private:
  GameLauncher& launcher_;
};

}  // namespace

namespace {

// The parts the games library (with its play-time checker and the app
// categories) needs of the components around it.
class SettingsLibraryFolders final : public ProductLibrary::LibraryFolders {
 public:
  std::vector<std::string> Folders() const override { return UserSettingsManager::GetInstance().GetLibraryFolders(); }
};

class StatisticsInstallReports final : public ProductLibrary::InstallReports {
 public:
  void InstallSucceeded(std::uint64_t appId) override {
    SendInstallSuccessLog(ThisUser::GetInstance().EncodeId(), appId);
  }
};

class SignedInUser final : public AntiAddictionChecker::User {
 public:
  std::uint64_t RavoId() const override { return ThisUser::GetInstance().RavoId(); }
};

class CategorySettings final : public UserClassificationApps::Settings {
 public:
  bool LibraryBesideProgram() const override { return UserSettingsManager::GetInstance().ExeDirHasRavoLibrary(); }
};

// The parts the signed-in user needs: the settings and the game library.
class AccountSettings final : public ThisUser::Settings {
 public:
  void SaveAccount(const std::string& userName, const std::string& digest, bool rememberMe, bool autoLogin) override {
    UserSettingsManager::GetInstance().SetAccount(AccountRecord{userName, digest, rememberMe, autoLogin});
  }
  std::string LanguageCode() const override { return UserSettingsManager::GetInstance().Get().language; }
  std::int32_t RegionId() const override {
    return Trel::region_from_code(UserSettingsManager::GetInstance().Get().region);
  }
};

class AccountLibrary final : public ThisUser::GameLibrary {
 public:
  void LoadCategories(const std::string& encodeId, std::uint64_t ravoId, const std::string& language) override {
    UserClassificationApps::GetInstance()->LoadForUser(encodeId, ravoId, Trel::language_from_code(language));
  }
};

const SettingsLibraryFolders kSettingsLibraryFolders;
StatisticsInstallReports gStatisticsInstallReports;
const SignedInUser kSignedInUser;
const CategorySettings kCategorySettings;
AccountSettings gAccountSettings;
AccountLibrary gAccountLibrary;

}  // namespace

ClientCore::ClientCore() : ClientCore(System{MachineOsName, ShowRefusal}) {}

ClientCore::ClientCore(System system)
    : system_(std::move(system)),
      processMonitor(std::make_shared<ProcessMonitor>(SystemProcessLister())),
      options(std::make_shared<CommendLineOptions>()),
      localHttpServer(std::make_shared<LocalHttpServer>()) {}

ClientCore::~ClientCore() {
  // No delivery may reach this object any more; queued ones are dropped.
  Trel::bus::ravo_bus::instance().stop();
  // Then every thread, the last built first.
  if (localHttpServer) localHttpServer->Stop();
  localapi::set_game_session(nullptr);  // it points at the launcher
  if (watchdog_) watchdog_->Stop();
  if (broadcastStation) broadcastStation->stop();
  if (clientUpdater) clientUpdater->Stop();
  if (processMonitor) processMonitor->Stop();
  window_.reset();
}

// Start-up, one named step after the other: each relies only on the steps
// above it.
bool ClientCore::Init(const std::vector<std::string>& args) {
  TakeSingleInstance(args);
  if (!OpenWindow()) return false;
  StartProcessMonitor();
  ReadServiceAddresses();
  RefuseThirtyTwoBitSystem();
  RecordProgramPath();
  MakeLibraryAndGameServices();
  if (!ParseCommandLine(args)) return false;
  if (WriteSettingsOnly()) return false;
  RegisterUrlScheme();
  InitDownloadTransport();
  LoadSettings();
  ApplyLanguageAndRegion();
  InitClientUpdater();
  WireAccountAndLibrary();
  StartBroadcastStation();
  // The core's handlers come first: a request the local API takes before
  // them (a quit, a settings reset) would be answered and then dropped.
  RegisterMessageHandler();
  StartLocalApi();
  // After the local API: the kit's start takes a moment, and meanwhile the
  // download routes answer that they are not available yet.
  StartDownloads();
  if (!StartUserInterface()) return false;
  Trel::log::info(kComponent, "started; local API on port {}", localHttpServer->bound_port());
  return true;
}

void ClientCore::TakeSingleInstance(const std::vector<std::string>& args) {
  // One client core per user: a later start hands its command line over.
  singleInstance = std::make_shared<platform::instance_lock>(kSingleInstanceName);
  if (singleInstance->owned()) return;
  if (auto window = platform::find_window(kMainWindowClass)) {
    ForwardCommandLine(CommendLineOptions::ForwardedText(args), *window);
  } else if (singleInstance->status() == platform::instance_lock::state::failed) {
    Trel::log::error(kComponent, "cannot open the single-instance lock {}", singleInstance->file().string());
  } else {
    Trel::log::warning(kComponent, "another client core runs without a window; the command line is dropped");
  }
  ExitProcess(0);
}

bool ClientCore::OpenWindow() {
  // The window's endpoint exists from here on, although it serves only once
  // start-up is over: a second instance started meanwhile waits for its turn
  // instead of finding no window and losing its command line.
  window_ = std::make_unique<MainWindow>(static_cast<MainWindowDelegate&>(*this));
  if (!window_->valid()) {
    Trel::log::error(kComponent, "cannot create the hidden window: {}", window_->error());
    return false;
  }
  return true;
}

void ClientCore::StartProcessMonitor() { processMonitor->Start(); }

void ClientCore::ReadServiceAddresses() {
  const auto& deployment = Trel::deployment::instance();
  g_serviceDomain = deployment.get(Trel::keys::ServiceDomain);
  // HTTPS: the chat server's address, and so where the user's token goes, comes from here.
  g_chatDiscoveryBaseUrl = deployment.get(Trel::keys::ChatDiscoveryBaseUrl);
  if (g_chatDiscoveryBaseUrl.empty())
    g_chatDiscoveryBaseUrl =
        fmt::format("https://{}.{}/api", deployment.get(Trel::keys::ChatDiscoveryHostLabel), g_serviceDomain);
  chat_http_request::set_chat_discovery_base(g_chatDiscoveryBaseUrl);
}

void ClientCore::RefuseThirtyTwoBitSystem() {
  if (const std::string os = system_.osName ? system_.osName() : std::string();
      !os.empty() && os.find("64") == std::string::npos) {
    if (system_.messageBox) system_.messageBox("本客户端仅支持64位操作系统", "提示");
    ExitProcess(0);
  }
}

void ClientCore::RecordProgramPath() {
  exePath_ = RunningProgramPath();
  clientFolder_ = Trel::get_exe_folder();
  if (!exePath_.empty()) Trel::set_registry_string(Trel::HKEY_CURRENT_USER, kProgramPathKey, "Path", exePath_);
}

void ClientCore::MakeLibraryAndGameServices() {
  // The games library registers its message handlers as it is made; its
  // library folders are the settings' (read when it scans).
  auto* library = ProductLibrary::GetInstance();
  library->SetLibraryFolders(&kSettingsLibraryFolders);
  library->SetInstallReports(&gStatisticsInstallReports);
  library->PlayTimeChecker().SetUser(&kSignedInUser);
  // The game services answer the local API's DLC and achievement requests
  // and count play time from the start, not only after the first game.
  RavoFactory::GetInstance();
  // The save-data backup and the cloud saves register their message handlers.
  AppDataBackupWrapper::Init();
  RemoteStorage::GetInstance();
}

bool ClientCore::ParseCommandLine(const std::vector<std::string>& args) {
  return options->Parse(args, std::cout, std::cerr);
}

bool ClientCore::WriteSettingsOnly() {
  auto& settings = UserSettingsManager::GetInstance();
  if (options->makeSetting) {
    settings.Init();
    return true;
  }
  if (settings.ExeDirHasRavoLibrary()) options->skipUpdate = true;
  return false;
}

void ClientCore::RegisterUrlScheme() {
  // The scheme points at this program only when the key store and the
  // desktop's scheme handler both say so: links open through the latter.
  if (!Trel::is_url_scheme_registered(kUrlScheme, exePath_) ||
      !platform::scheme_handler::is_registered(kUrlScheme, exePath_)) {
    Trel::shell_execute(clientFolder_ + kSchemeRegistrar, "", "", {});
  }
}

void ClientCore::InitDownloadTransport() { NetVisit::global_init(); }

void ClientCore::LoadSettings() {
  auto& settings = UserSettingsManager::GetInstance();
  settings.Init();
  if (options->update != -1) {
    const int behavior = static_cast<unsigned>(options->update) > 2 ? 0 : options->update;
    settings.Update([behavior](UserSettings& s) {
      s.behavior = behavior;
      s.skip.clear();
    });
  }
}

void ClientCore::WireAccountAndLibrary() {
  // The current user, with its account handlers; a log-in stores the
  // account in the settings and starts the chat worker under the user.
  auto& user = ThisUser::GetInstance();
  user.SetParts(ThisUser::Parts{.settings = &gAccountSettings, .library = &gAccountLibrary});
  chat_client_worker::hooks chat;
  chat.region = [] { return gAccountSettings.RegionId(); };
  chat.apps = [](std::uint64_t appId) { return kLibraryAppRecords.app_json(appId); };
  user.SetChat(chat_client_worker::make_for_bus(Trel::bus::ravo_bus::instance(), std::move(chat)));
  // "/testAppHash" tests installed (or running) games and web games only.
  PackagingTool::SetInstalledFolderLookup([](std::uint64_t appId) -> std::optional<std::string> {
    auto app = ProductLibrary::GetInstance()->GetApp(appId, false);
    if (!app) return std::nullopt;
    if (!app->IsWebGame()) {
      const std::int32_t status = app->IsInstalled();
      if (status != installed && status != running) return std::nullopt;
    }
    return app->GetInstallFolder();
  });
  // The app categories (and the developer apps) answer their bus calls from here on.
  UserClassificationApps::GetInstance()->SetSettings(&kCategorySettings);
}

void ClientCore::StartBroadcastStation() {
  broadcast_station::parts parts;
  parts.apps = &kLibraryAppRecords;
  parts.tasks = &kDownloadTaskReports;
  parts.chat = &kChatPushTexts;
  parts.watchdog = this;
  broadcastStation = std::make_shared<broadcast_station>(parts);
}

void ClientCore::StartLocalApi() {
  if (!localHttpServer->Init()) {
    // Another program holds the port: the client core runs on without its
    // local API, as it always has; nothing retries and no other port is tried.
    Trel::log::error(kComponent, "the local API cannot listen on port {}; going on without it",
                     localHttpServer->port);
  }
}

void ClientCore::StartDownloads() { DownloadTaskManager::GetInstance().Init(DownloadParts()); }

void ClientCore::RunWindow() { window_->Run(); }

void ClientCore::watch_listeners(std::function<std::set<std::string>()> addresses) {
  auto visit = std::make_shared<NetVisit>();
  watchdog_ = std::make_unique<NetworkWatchdog>(
      std::move(addresses), [visit](const std::string& url) { return visit->post(url, ""); },
      [this] {
        watchdogQuit_ = true;
        Trel::bus::post<kQuit>();
      });
  watchdog_->Start();
}

bool ClientCore::StartUserInterface() {
  const fs::path program = clientFolder_ + kUserInterfaceProgram;
  if (!IsFile(program) && !IsFile(fs::path(program).replace_extension())) {
    Trel::log::info(kComponent, "no user-interface program in {}", clientFolder_);
    return true;
  }
  if (!Trel::shell_execute(program.string(), "", clientFolder_, {})) {
    Trel::log::error(kComponent, "the user-interface program {} cannot be started", program.string());
    return false;
  }
  return true;
}

void ClientCore::ForwardCommandLine(const std::string& text, const platform::window_handle& window) {
  // The receiver reads up to the terminating zero, as it always did.
  if (!platform::send_copy_data(window, 0, text + '\0')) {
    Trel::log::warning(kComponent, "the running client core did not take the command line");
  }
}

void ClientCore::OnForwardedCommandLine(std::string_view text) {
  options->ParseForwarded(text, std::cout);
  if (broadcastStation) broadcastStation->broadcast_cmdline(options->command, options->appId);
}

int ClientCore::ApiPort() const { return localHttpServer->port; }
std::string ClientCore::LanguageCode() const { return UserSettingsManager::GetInstance().Get().language; }
std::string ClientCore::RegionCode() const { return UserSettingsManager::GetInstance().Get().region; }
void ClientCore::OnCloseRequested() { Quit(false); }

void ClientCore::ApplyLanguageAndRegion() {
  std::int32_t region = 0;
  std::int32_t language = 0;
  if (!options->country.empty() && !options->language.empty()) {
    region = Trel::region_from_code(options->country);
    language = Trel::language_from_code(options->language);
  } else {
    // A marker file "<region>.<language>.rl" in the client folder.
    auto markers = Trel::list_matching_files(clientFolder_, R"(.+\.rl)");
    std::sort(markers.begin(), markers.end());
    if (!markers.empty()) {
      const std::string& name = markers.front();
      const auto first = name.find('.');
      const auto second = name.find('.', first + 1);
      region = Trel::region_from_code(name.substr(0, first));
      language = Trel::language_from_code(name.substr(first + 1, second - first - 1));
    }
  }

  auto& settings = UserSettingsManager::GetInstance();
  const UserSettings current = settings.Get();
  if (current.language.empty()) {
    const std::string regionCode = Trel::region_code(region);
    settings.Update([&](UserSettings& s) {
      s.language = Trel::language_code(language);
      s.region = regionCode;
    });
    // The region is read back from the code just saved, as every later start
    // does: "unknown" (0) is saved as entry 0's "HK", so this start must not
    // use another region than the next one.
    region = Trel::region_from_code(regionCode);
  } else {
    region = Trel::region_from_code(current.region);
  }
  ClientRequest::SetCurrentRegion(region);
}

void ClientCore::InitClientUpdater() {
  if (options->skipUpdate) return;
  clientUpdater = std::make_shared<ClientUpdater>(exePath_);
  // A package downloaded by an earlier run is installed now; its installer
  // closes this process and starts the new client.
  // An installer or Updater that cannot start leaves this client running.
  if (std::string package; clientUpdater->FindDownloadedPackage(package) && InstallClientPackage(package)) {
    Trel::log::info(kComponent, "installing the client package {}", package);
    ExitProcess(0);
  }
  if (clientUpdater->CheckForcedUpdate()) {
    Trel::log::info(kComponent, "a forced update to {} is due", clientUpdater->patch.version);
    if (Trel::shell_execute(clientFolder_ + kUpdaterProgram, "\"" + clientFolder_ + "\"", clientFolder_, {}))
      ExitProcess(0);
    Trel::log::error(kComponent, "the Updater cannot be started");
  }
  Trel::delete_folder(GetClientUpdateFolder());
  clientUpdater->onPatch = [](const PatchInformation& patch, bool ready) {
    if (ready) Trel::bus::post<kClientUpdateReady>(patch.version, patch.whatisnew);
    return true;
  };
  clientUpdater->Start();
}

void ClientCore::RegisterMessageHandler() {
  processMonitor->SetCallbacks(
      [](std::uint64_t appId, std::int64_t seconds) { Trel::bus::post<kAppStart>(appId, seconds); },
      [](std::uint64_t appId, std::int64_t seconds) { Trel::bus::post<kAppProcessExit>(appId, seconds); });

  launcher_ = std::make_unique<GameLauncher>(LauncherParts());
  launcher_->Register();
  localapi::set_game_session(std::make_shared<LauncherGameSession>(*launcher_));
  Trel::bus::register_handler<kUninstallApp>([](unsigned long long appId) { return UninstallApp(appId); });
  Trel::bus::register_handler<kCreateLink>([](unsigned long long appId) { return CreateLink(appId); });
  RegisterPrerequisiteHandlers();
  Trel::bus::register_handler<kGetVersion>([this] { return Trel::CLocalConfigure::GetFileVersion(exePath_); });
  Trel::bus::register_handler<kPreQuit>([this] { return PreQuit(); });

  Trel::bus::subscribe<kQuit>([this] { Quit(false); }, "core");
  Trel::bus::subscribe<kClearSettings>([this] { OnClearSettings(); }, "core");
  Trel::bus::subscribe<kSwitchUser>([this] { Quit(true); }, "core");
  // One logged-in thread for the process, whatever the number of log-ins.
  loggedIn_ = std::make_unique<LoggedInThread>(
      LoggedInSteps(),
      [] {
        auto& user = ThisUser::GetInstance();
        user.UpdateMCode();
        user.UpdateToken();
      },
      Trel::scaled(std::chrono::seconds(Trel::deployment::instance().get(Trel::keys::TokenRefreshInterval))));
  Trel::bus::subscribe<kLoginSucceeded>([this] { loggedIn_->OnLogin(); }, "core");
  Trel::bus::subscribe<kRefund>([this](std::string query) { OnRefund(query); }, "core");
  Trel::bus::subscribe<kUpdateClient>([this] {
    if (clientUpdater) clientUpdater->InstallReadyPackage();
  }, "core");
}

namespace {

// The parts the game launch needs of the components around it.
class PlatformPlayLimits final : public GameLauncher::Platform {
 public:
  int Region() const override { return ClientRequest::CurrentRegion(); }
  int FetchPlayLimit(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo& info) override {
    return static_cast<int>(ClientRequest::GetAntiAddictionInfo(ravoId, appId, &info));
  }
};

class LoggedInUser final : public GameLauncher::User {
 public:
  std::uint64_t RavoId() const override { return ThisUser::GetInstance().RavoId(); }
  std::string DataFolder() const override { return Trel::get_user_data_folder(); }
};

class StartupTypeSetting final : public GameLauncher::Settings {
 public:
  void SaveStartupType(int type) override {
    UserSettingsManager::GetInstance().Update([type](UserSettings& s) { s.startupType = type; });
  }
};

class RecentGames final : public GameLauncher::Categories {
 public:
  void AddToRecent(std::uint64_t appId) override { UserClassificationApps::GetInstance()->AddToRecent(appId); }
  std::string RecentAppsJson() const override { return UserClassificationApps::GetInstance()->GetRecentAppsJson(); }
};

class DownloadLeftovers final : public GameLauncher::Downloads {
 public:
  void ClearDownloadFiles(std::uint64_t appId) override {
    DownloadTaskManager::GetInstance().ClearAppDownloadFiles(appId);
  }
};

PlatformPlayLimits platformPlayLimits;
const LoggedInUser kLoggedInUser;
StartupTypeSetting startupTypeSetting;
RecentGames recentGames;
DownloadLeftovers downloadLeftovers;

}  // namespace

GameLauncher::Parts ClientCore::LauncherParts() {
  auto* library = ProductLibrary::GetInstance();
  return {.library = library,
          .monitor = processMonitor.get(),
          .remoteStorage = std::make_shared<CloudSaveSync>(),
          .platform = &platformPlayLimits,
          .user = &kLoggedInUser,
          .settings = &startupTypeSetting,
          .categories = &recentGames,
          .downloads = &downloadLeftovers};
}

std::vector<LoggedInThread::Step> ClientCore::LoggedInSteps() {
  std::vector<LoggedInThread::Step> steps;
  steps.push_back({"installed apps", [] { ProductLibrary::GetInstance()->LoadInstalledApps(); }});
  // The download engine: the general download settings (app id 10000095),
  // the restart of waiting tasks and, unless ExeDirHasRavoLibrary, the task
  // worker (once per process).
  steps.push_back({"downloads", [] {
                     DownloadTaskManager::GetInstance().StartAfterLogin(
                         !UserSettingsManager::GetInstance().ExeDirHasRavoLibrary());
                   }});
  steps.push_back({"game services", [] { RavoFactory::GetInstance().OnLogin(); }});
  steps.push_back({"statistics", [] {
                     ::SendLogInReports(ThisUser::GetInstance().EncodeId(),
                                        ProductLibrary::GetInstance()->GetInstalledAppIds());
                   }});
  return steps;
}

void ClientCore::OnRefund(const std::string& query) {
  const auto values = Trel::url_query::from_encoded(query);
  std::uint64_t appId = 0;
  std::string orderId;
  values.get_uint64("appId", appId);
  values.get("orderId", &orderId);
  auto app = ProductLibrary::GetInstance()->GetApp(appId, false);
  if (!app) return;
  const std::string appJson = AppInformationToJson(app);
  if (appJson.empty()) return;
  const bool isDownloading = DownloadTaskManager::GetInstance().IsAppDownloading(appId);
  Trel::bus::post<kRefundResponse>(FormatAppStateMembers(appJson, app->IsRunning(), isDownloading, orderId));
}

bool ClientCore::IsGameOrTransferRunning() {
  if (Trel::is_process_running_ansi(kTransferProgram)) return true;
  return launcher_ && launcher_->IsGameRunning();
}

std::string ClientCore::PreQuit() {
  if (IsGameOrTransferRunning()) return "1";
  if (DownloadTaskManager::GetInstance().IsUpdateBusy()) return "3";
  if (DownloadTaskManager::GetInstance().HasTaskInProgress()) return "2";
  return "0";
}

void ClientCore::OnClearSettings() {
  UserSettingsManager::GetInstance().Reset();
  DownloadTaskManager::GetInstance().ResetDownloadCount();
  Quit(true);
}

namespace {

// How long the quit waits for the user interface to hear of the installs it
// stopped.
constexpr std::chrono::milliseconds kStoppedInstallNoticeWait{1000};

// The user interface hears of an install the quit stopped as of any install
// that did not end installed: kInstallAppFinish with the failure code of its
// package type, which the library hears too and which becomes the
// "/installAppFinish" push. The delivery (the library's report to the
// platform included) and the push run on a thread of their own, and the quit
// waits for them at most kStoppedInstallNoticeWait; the process ends with
// that thread in any case. A quit delivered through the message bus holds
// the bus for good, so no event reaches anyone any more: nothing is tried.
void TellStoppedInstalls(const std::vector<download::StoppedInstall>& stopped,
                         const std::shared_ptr<broadcast_station>& station) {
  if (stopped.empty()) return;
  if (Trel::detail::delivery_depth > 0) {
    Trel::log::warning(kComponent, "{} stopped install(s) not told: the quit came through the message bus",
                       stopped.size());
    return;
  }
  auto told = std::make_shared<std::promise<void>>();
  auto done = told->get_future();
  std::thread([stopped, station, told] {
    // Delivered on this thread rather than posted, so that its end is known:
    // the same event, with the types its listeners take.
    for (const auto& s : stopped)
      Trel::bus::ravo_bus::instance().send_message(kInstallAppFinish, static_cast<unsigned long long>(s.appId),
                                                   std::string(s.folder), static_cast<int>(s.code));
    if (station) station->drain();
    told->set_value();
  }).detach();
  if (done.wait_for(Trel::scaled(kStoppedInstallNoticeWait)) != std::future_status::ready)
    Trel::log::warning(kComponent, "the user interface was not told of the stopped install(s) in time");
}

}  // namespace

void ClientCore::Quit(bool restart) {
  if (quitting.exchange(true)) {
    // Another thread is ending the process already.
    for (;;) ::pause();
  }
  Trel::log::info(kComponent, "{}", restart ? "quitting to restart" : "quitting");
  // Nothing more runs after the log-in from here on.
  if (loggedIn_) loggedIn_->Stop(Trel::scaled(LoggedInThread::kStopWait));
  DownloadTaskManager::GetInstance().Shutdown();
  TellStoppedInstalls(DownloadTaskManager::GetInstance().StoppedInstalls(), broadcastStation);
  UserClassificationApps::GetInstance()->Stop();
  ThisUser::GetInstance().Logout();
  if (launcher_) launcher_->StopWatchedGames(watchdogQuit_.load());
  if (restart) {
    auto& settings = UserSettingsManager::GetInstance();
    const UserSettings s = settings.Get();
    settings.SetAccount(AccountRecord{s.userName, s.passWord, s.isRemeberMe, false});
    Trel::shell_execute(clientFolder_ + kRestartProgram,
                        Trel::deployment::instance().get(Trel::keys::RestartToken),
                        clientFolder_, {});
  }
  ExitProcess(0);
}

void ClientCore::ExitProcess(int code) {
  // Like the exit it stands for: no static object is destroyed, so no thread
  // still running can meet a destroyed one.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  Trel::log::close_file();
  ::_exit(code);
}
