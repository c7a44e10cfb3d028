/*
 * Runs games for bus requests and accounts for their play. RunApp chooses between starting now,
 * downloading cloud saves first or reporting a conflict, and StartGame launches through the global
 * RunApp. The launch callback and the launch-finish and process-exit events lead to Account, which
 * writes play time, may upload saves and adds a run record. Most parts are checked before use, and
 * missing ones are skipped, several with a one-time warning from Wired. Callbacks hold a shared
 * Life whose flag the destructor clears under its mutex, and started_ is guarded by mutex_;
 * nothing reaches the launcher from the bus until Register runs.
 */
#include "core/game_launcher.h"

#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "library/app_json.h"
#include "library/anti_addiction.h"
#include "library/app_manifest.h"
#include "library/product_library.h"
#include "library/user_database.h"

#include <fmt/format.h>


namespace {

constexpr char kComponent[] = "launch";
constexpr int kRunPlayed = 1;

}  // namespace

GameLauncher::GameLauncher(Parts parts, Trel::bus::ravo_bus& bus) : parts_(std::move(parts)), bus_(bus) {}

// The exchange makes the warning appear once per part, even when several threads find the part
// missing together.
bool GameLauncher::Wired(const void* part, std::atomic<bool>& told, const char* name, const char* skipped) const {
  if (part) return true;
  if (!told.exchange(true)) Trel::log::warning(kComponent, "no {} part is wired: {}", name, skipped);
  return false;
}

int GameLauncher::Region() const { return parts_.platform ? parts_.platform->Region() : 0; }

std::uint64_t GameLauncher::RavoId() const { return parts_.user ? parts_.user->RavoId() : 0; }

int GameLauncher::FetchPlayLimit(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo& info) {
  if (!Wired(parts_.platform, toldPlatform_, "platform", "no play-time record is fetched")) return 0;
  return parts_.platform->FetchPlayLimit(ravoId, appId, info);
}

void GameLauncher::AddToRecent(std::uint64_t appId) {
  if (Wired(parts_.categories, toldCategories_, "categories", "started games are not added to the recent ones"))
    parts_.categories->AddToRecent(appId);
}

// IfAlive holds the same mutex, so this waits for a callback already running, and every later
// callback finds alive false and does nothing.
GameLauncher::~GameLauncher() {
  std::lock_guard lock(life_->mutex);
  life_->alive = false;
}

void GameLauncher::IfAlive(const std::shared_ptr<Life>& life, const std::function<void()>& work) {
  std::lock_guard lock(life->mutex);
  if (life->alive) work();
}

void GameLauncher::Register() {
  namespace bus = Trel::bus;
  bus::register_handler<kRunApp>(bus_, [this](unsigned long long appId, SyncSaveFlag sync) {
    return RunApp(appId, sync);
  });
  bus::subscribe<kAppStart>(bus_, [this](unsigned long long appId, long long) {
    if (auto app = Find(appId)) app->SetStatus(running);
  }, "core");
  bus::subscribe<kAppLaunchFinish>(bus_, [this](unsigned long long appId, long long) { OnAppLaunchFinish(appId); },
                                   "core");
  bus::subscribe<kAppProcessExit>(bus_, [this](unsigned long long appId, long long seconds) {
    OnAppProcessExit(appId, seconds);
  }, "core");
  // Nothing asks a game to quit this way; the lookup is all there is to do.
  bus::subscribe<kAppQuitRequest>(bus_, [this](unsigned long long appId) { Find(appId); }, "core");
}

// Example: launchExePath "launcher.exe" with realRunExePath "game.exe" counts as separate; an
// empty launch path, or one equal to the real path, does not.
bool GameLauncher::HasSeparateLauncher(const AppInformation& app) {
  return !app.launchExePath.empty() && app.launchExePath != app.realRunExePath;
}

std::shared_ptr<AppInformation> GameLauncher::Find(std::uint64_t appId) {
  return parts_.library ? parts_.library->GetApp(appId, false) : nullptr;
}

// A game already running from outside the client is marked running and watched by its executable's
// file name.
void GameLauncher::WatchIfRunning(const std::shared_ptr<AppInformation>& app) {
  if (!parts_.monitor) return;
  const std::string name = Trel::get_file_name(app->realRunExePath);
  if (name.empty() || !parts_.monitor->IsProcessRunning(name)) return;
  app->SetStatus(running);
  parts_.monitor->Watch(name, app->appId);
}

// True only when a remote storage part is wired, which is why RunApp can dereference that part
// once this check has passed.
bool GameLauncher::CloudSavesApply(const std::shared_ptr<AppInformation>& app) const {
  return parts_.remoteStorage && app->cloudArchiveAuthority != 0 && app->LoadManifest().cloudStorage == 1;
}

// check is inserted as raw JSON text; a missing app gives an empty object, and a missing
// categories part an empty array.
std::string GameLauncher::Reply(int code, const std::shared_ptr<AppInformation>& app, const std::string& check) {
  const std::string recent = parts_.categories ? parts_.categories->RecentAppsJson() : std::string("[]");
  return fmt::format(R"({{"errorCode":{},"app":{},"recentApps":{},"saveTimeCheck":{}}})", code,
                     app ? AppInformationToJson(app) : std::string("{}"), recent, check);
}

void GameLauncher::RunRecord(std::uint64_t appId, int result, int minutes) {
  const std::string folder = parts_.user ? parts_.user->DataFolder() : Trel::get_user_data_folder();
  UserDatabase(folder).InsertRunRecord(appId, result, minutes);
}

std::string GameLauncher::RunApp(std::uint64_t appId, SyncSaveFlag sync) {
  auto app = Find(appId);
  if (!app) return Reply(kLaunchNoRecord, nullptr);
  WatchIfRunning(app);
  // sync 2 skips every cloud step, and so does a game without cloud saves.
  if (sync == 2 || !CloudSavesApply(app)) {
    app->SetStatus(installed);
    return DoRunApp(appId);
  }
  int code = kLaunchCloudDownload;
  // Before any sync, a missing launch program or SDK library ends the request with that code and a
  // zero-minute run record.
  if (ResolveProgramInInstallFolder(*app, app->launchExePath).empty())
    code = kLaunchExeMissing;
  else if (!HasRavoApiDll(*app))
    code = kLaunchSdkMissing;
  if (code != kLaunchCloudDownload) {
    std::string reply = Reply(code, app);
    RunRecord(appId, code, 0);
    return reply;
  }
  auto& storage = *parts_.remoteStorage;
  const SaveSyncService::SaveSyncState state = storage.GetSaveSyncState(appId);
  // Equal times count as local newer: two times of 100 start the game at once.
  const bool localNewer = state.localTime >= state.remoteTime;
  if (localNewer || (sync == 1 && state.ambiguous)) {
    app->SetStatus(installed);
    return DoRunApp(appId);
  }
  const std::string check = storage.SaveSyncStateToJson(appId, state);
  // Reached when the remote copy is newer. Unless the state is ambiguous and sync is other than 0,
  // saves are downloaded and the game starts from the callback. An ambiguous state with any other
  // sync value is answered as a conflict.
  if (!state.ambiguous || sync == 0) {
    app->SetStatus(savedatedownloading);
    AddToRecent(appId);
    // The callback keeps app alive through its own copy and checks life before it touches the
    // launcher.
    storage.DownloadSaveData(appId, [this, app, life = life_](bool started, int exitCode) {
      IfAlive(life, [&] {
        // Playing on older saves would upload them over the newer cloud ones
        // at the end: a failed download starts nothing.
        if (!started || exitCode != 0) {
          Trel::log::warning(kComponent, "app {}: cloud saves not downloaded (code {}); not started", app->appId,
                             exitCode);
          app->SetStatus(installed);
          Trel::bus::post<kAppExitsAbnormally>(bus_, app->appId, exitCode);
          return;
        }
        if (StartGame(app) != kLaunchOk) app->SetStatus(installed);
      });
    });
    return Reply(kLaunchCloudDownload, app, check);
  }
  return Reply(kLaunchSaveConflict, app, check);
}

std::string GameLauncher::DoRunApp(std::uint64_t appId) {
  auto app = Find(appId);
  if (!app) return Reply(kLaunchNoRecord, nullptr);
  WatchIfRunning(app);
  app->SetStatus(installed);
  const AppLaunchErrorCode code = StartGame(app);
  if (code == kLaunchOk) AddToRecent(appId);
  std::string reply = Reply(code, app);
  if (code == kLaunchExeMissing || code == kLaunchSdkMissing) RunRecord(appId, code, 0);
  return reply;
}

// Web games only save startup type 1. Other games are flagged as launched by the client and
// remembered in started_. They are then either watched by the real executable's name, when a
// separate launcher runs first, or announced with kAppStart.
void GameLauncher::AfterStart(const std::shared_ptr<AppInformation>& app) {
  if (Wired(parts_.settings, toldSettings_, "settings", "the startup type is not kept"))
    parts_.settings->SaveStartupType(app->IsWebGame() ? 1 : 0);
  if (app->IsWebGame()) return;
  app->SetLaunchedByClient(true);
  {
    std::lock_guard lock(mutex_);
    started_.insert(app->appId);
  }
  if (HasSeparateLauncher(*app) && parts_.monitor) {
    parts_.monitor->Watch(Trel::get_file_name(app->realRunExePath), app->appId);
  } else {
    Trel::bus::post<kAppStart>(bus_, app->appId, 0LL);
  }
}

AppLaunchErrorCode GameLauncher::StartGame(const std::shared_ptr<AppInformation>& app) {
  // A game may end before RunApp has even returned. Its end waits for the
  // start's announcement (kAppStart, the launched flag): accounted first, the
  // play would be followed by a start and the game left marked as running.
  std::promise<void> announced;
  const AppLaunchErrorCode code = ::RunApp(app, Region(), LaunchDone(announced.get_future().share()), bus_);
  if (code == kLaunchOk) AfterStart(app);
  // Set on every path, after AfterStart, so the end callback never waits out the bound because of
  // a failed start.
  announced.set_value();
  return code;
}

LaunchCallback GameLauncher::LaunchDone(std::shared_future<void> announced) {
  return [this, life = life_, announced](std::uint64_t appId, bool started, int exitCode) {
    // Bounded: a start that never finishes announcing must not stop every
    // other program's end from being reported.
    if (announced.wait_for(kAnnounceWait) != std::future_status::ready)
      Trel::log::warning(kComponent, "app {}: its end is reported before its start was announced", appId);
    IfAlive(life, [&] {
      auto app = Find(appId);
      // kAppLaunchFinish is posted for an unknown app or one without a separate launcher; a
      // separate launcher's end is not reported as the game's end.
      if (!app || !HasSeparateLauncher(*app)) Trel::bus::post<kAppLaunchFinish>(bus_, appId, 0LL);
      // A clean start and exit clears the game's download leftovers; anything else is reported as
      // an abnormal exit with its code.
      if (started && exitCode == 0) {
        if (Wired(parts_.downloads, toldDownloads_, "downloads", "finished installs' leftovers stay"))
          parts_.downloads->ClearDownloadFiles(appId);
      } else {
        Trel::bus::post<kAppExitsAbnormally>(bus_, appId, exitCode);
      }
    });
  };
}

void GameLauncher::Account(const std::shared_ptr<AppInformation>& app, int minutes, bool upload) {
  const std::uint64_t ravoId = RavoId();
  AntiAddictionInfo fresh;
  FetchPlayLimit(ravoId, app->appId, fresh);
  std::string date = fresh.currentDate;
  if (date.empty()) {
    // No platform date: today's local date keeps the record.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    date = fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  }
  parts_.library->WritePlayTimeRecord(ravoId, app->appId, date, minutes);
  app->SetStatus(savedateuploading);
  // Saves are uploaded only when asked, when cloud saves apply and when more than one minute was
  // played: 119 seconds make 1 minute and upload nothing.
  if (upload && CloudSavesApply(app) && minutes > 1) parts_.remoteStorage->UploadSaveData(app->appId);
  RunRecord(app->appId, kRunPlayed, minutes);
}

void GameLauncher::OnAppLaunchFinish(std::uint64_t appId) {
  auto app = Find(appId);
  if (!app) return;
  app->SetLaunchedByClient(false);
  if (!HasSeparateLauncher(*app)) {
    // Play time comes from the library's checker, 0 when it has none, and is cut to whole minutes
    // before it is accounted.
    const auto seconds = parts_.library->PlayTimeChecker().ElapsedSeconds(appId).value_or(0);
    Account(app, static_cast<int>(seconds / 60), true);
  }
  app->SetStatus(installed);
  PostAppQuit(appId);
}

void GameLauncher::OnAppProcessExit(std::uint64_t appId, std::int64_t seconds) {
  auto app = Find(appId);
  if (!app) return;
  // With a separate launcher, the game's own process time is accounted here, and saves are
  // uploaded only for a client launch; the launch-finish path skipped this game.
  if (HasSeparateLauncher(*app)) Account(app, static_cast<int>(seconds / 60), app->IsLaunchedByClient());
  app->SetStatus(installed);
  app->SetLaunchedByClient(false);
  PostAppQuit(appId);
}

void GameLauncher::PostAppQuit(std::uint64_t appId) {
  // A post only queues the event: the listener returns without waiting for
  // the quit's listeners, and no thread outlives the bus.
  Trel::bus::post<kAppQuit>(bus_, appId);
}

void GameLauncher::SetOverlayWindow(std::uint64_t appId) {
  // The request's "isEnable" is not looked at: the overlay marks the game for its run.
  if (auto app = Find(appId)) app->SetOverlayEnabled(true);
}

std::string GameLauncher::AntiAddictionReply(std::uint64_t appId) {
  AntiAddictionInfo info;
  const int result = FetchPlayLimit(RavoId(), appId, info);
  const std::string json = AntiAddictionStatusJson(info, AntiAddictionPromptJson(info, 0));
  if (auto app = Find(appId)) {
    app->SetOverlayEnabled(true);
    // The anti-addiction event is posted only for a game not launched by the client, and only when
    // the info names an app and an age level other than 1.
    if (!app->IsLaunchedByClient() && info.ageLevel != 1 && info.appId != 0)
      Trel::bus::post<kAntiAddiction>(bus_, appId, json);
  }
  return fmt::format(R"({{"result":{},"data":{}}})", result, json);
}

// The set is copied under mutex_, and the monitor's watched games are added after the lock is
// released.
std::set<std::uint64_t> GameLauncher::StartedOrWatched() {
  std::set<std::uint64_t> apps;
  {
    std::lock_guard lock(mutex_);
    apps = started_;
  }
  if (parts_.monitor)
    for (const auto& [name, appId] : parts_.monitor->GetWatched()) apps.insert(appId);
  return apps;
}

// With onlyLimited, games whose play-time info is missing or has age level 1 are left running.
// Each stopped game is handled as an exit after 0 seconds, so a game with a separate launcher
// accounts 0 minutes.
void GameLauncher::StopWatchedGames(bool onlyLimited) {
  for (auto appId : StartedOrWatched()) {
    if (onlyLimited) {
      const auto info = parts_.library->PlayTimeChecker().Info(appId);
      if (!info || info->ageLevel == 1) continue;
    }
    parts_.library->KillAppProcesses(appId);
    OnAppProcessExit(appId, 0);
  }
}

bool GameLauncher::IsGameRunning() {
  for (auto appId : StartedOrWatched()) {
    auto app = Find(appId);
    if (app && app->IsRunning()) return true;
  }
  return false;
}
