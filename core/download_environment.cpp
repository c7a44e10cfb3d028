/*
 * Adapts the client's singletons to the interfaces the download task manager expects. Each small
 * final class forwards to the product library, the user settings, the platform requests, the
 * recent category or the download-log report. DownloadParts hands out pointers to one
 * namespace-scope instance of each. RecordInstall, also reached through the installer adapter,
 * updates the in-memory app record and then rewrites the game's manifest. Its package fields
 * depend on whether the files came from a local folder or a download.
 */
#include "core/download_environment.h"

#include "account/this_user.h"
#include "library/user_classification_apps.h"
#include "webapi/statistics_reports.h"

#include "core/user_settings_manager.h"
#include "download/download_nodes.h"
#include "foundation/text.h"
#include "library/app_json.h"
#include "library/app_manifest.h"
#include "library/product_library.h"
#include "webapi/package_requests.h"

namespace {

std::shared_ptr<AppInformation> App(std::uint64_t appId) { return ProductLibrary::GetInstance()->GetApp(appId, false); }

}  // namespace

bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder) {
  auto app = App(task.appId);
  if (!app) return false;
  // The platform's current package time, before the task's replaces it: an
  // older package than that is not updated behind the user's back.
  const auto currentTime = app->versionTime;
  app->version = task.version;
  app->versionTime = task.lastUpdatedTime;
  app->SetInstallFolder(folder);
  // Read before RegisterInstall and before the new manifest is written, so it still holds the
  // previous manifest's lastUpdated and package, which the local-folder branch keeps.
  const app_manifest_info before = AppManifest::GetAppManifest(task.appId, task.installToFolder);
  // The manifest from the record and the key store entry (a fallback for
  // finding the game, whose failure does not undo the install); the task's
  // own values below then win over the record's.
  app->RegisterInstall();

  // The manifest is what marks the game installed for every later scan.
  AppManifest manifest(task.appId, true, task.installToFolder);
  // The task's name wins, and an empty one falls back to the library record's name; either is
  // converted to UTF-8.
  manifest.info.name = Trel::ansi_to_utf8(task.name.empty() ? app->name : task.name);
  manifest.info.project = task.projectName;
  manifest.info.version = task.version;
  if (fromLocalFolder) {
    manifest.info.language.clear();
    // The same value the download branch picks for an older package.
    manifest.info.autoUpdateBehavior = 2;
    manifest.info.cloudStorage = 0;
    manifest.info.isGameOverlayerEnable = true;
    // A copied folder's package is not known: the record's is not claimed for it.
    manifest.info.lastUpdated = before.lastUpdated;
    manifest.info.package = before.package;
  } else {
    manifest.info.lastUpdated = task.lastUpdatedTime;
    manifest.info.package = task.packageId;
    // A package older than the platform's current one is not updated behind
    // the user's back unless the game updates itself.
    manifest.info.autoUpdateBehavior =
        task.lastUpdatedTime < currentTime && !app->isSelfUpdate ? 2 : task.autoUpdateBehavior;
  }
  // The install counts as recorded only if the manifest write succeeds; the record changes made
  // above stay either way.
  return manifest.Write();
}

namespace {

class SettingsFolders final : public DownloadTaskManager::Folders {
 public:
  std::vector<std::string> LibraryFolders() const override {
    return UserSettingsManager::GetInstance().GetLibraryFolders();
  }
  std::string TempDownloadPath() const override { return UserSettingsManager::GetInstance().Get().tempDownloadPath; }
};

class PlatformPackages final : public DownloadTaskManager::Platform {
 public:
  std::shared_ptr<PackageRecord> RequestPackage(std::uint64_t appId, const std::string& version) override {
    // An empty version asks for the app's task info without a version; any other version is passed
    // on as it is.
    return version.empty() ? ClientRequest::RequestTaskInfo(appId)
                           : ClientRequest::RequestTaskInfoByVersion(appId, version);
  }
  bool RequestDownloadServers(DownloadNodes& nodes, std::uint64_t appId) override {
    return RequestDownloadServersEx(nodes, appId);
  }
  std::vector<std::shared_ptr<PackageRecord>> RequestVersions(std::uint64_t appId) override {
    return ClientRequest::GetAppAllVersion(appId);
  }
  std::vector<std::shared_ptr<PackageRecord>> RequestPublishRecords(std::uint64_t appId,
                                                                    const std::string& version) override {
    return ClientRequest::PublishRecord(appId, version);
  }
};

class LibraryGameRecords final : public DownloadTaskManager::GameRecords {
 public:
  bool Known(std::uint64_t appId) const override { return App(appId) != nullptr; }
  std::string ProjectName(std::uint64_t appId) const override {
    auto app = App(appId);
    return app ? app->projectName : std::string();
  }
  std::string Json(std::uint64_t appId) const override { return AppInformationToJson(App(appId)); }
  std::string LibraryRoot(std::uint64_t appId) const override {
    auto app = App(appId);
    // An empty root when the app is unknown or its install state cannot be refreshed from its
    // library folder.
    if (!app || !app->RefreshInstallState(app->GetLibraryFolder())) return std::string();
    return app->GetLibraryRoot();
  }
  std::shared_ptr<PackageRecord> InstalledPackage(std::uint64_t appId) const override {
    auto app = ProductLibrary::GetInstance()->GetApp(appId, true);
    // A package is reported only for a game that can update and whose manifest in its library
    // folder names a version; only the version and the package id are filled in.
    if (!app || !app->CanUpdate()) return nullptr;
    const app_manifest_info manifest = AppManifest::GetAppManifest(appId, app->GetLibraryFolder());
    if (manifest.version.empty()) return nullptr;
    auto installed = std::make_shared<PackageRecord>();
    installed->version = manifest.version;
    installed->packageId = manifest.package;
    return installed;
  }
  bool Running(std::uint64_t appId) const override {
    auto app = App(appId);
    return app && app->IsRunning();
  }
};

class LibraryInstaller final : public DownloadTaskManager::Installer {
 public:
  bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder) override {
    // The global qualifier reaches the free function, which the member of the same name would
    // otherwise hide.
    return ::RecordInstall(task, folder, fromLocalFolder);
  }
  int RunInstaller(const DownloadTaskInfo& task, std::function<void(int)> done) override {
    auto app = App(task.appId);
    if (!app) return kInstallNotStarted;
    // The task's version, time and setup path are stored on the record before Install, which is
    // then given the task's download folder.
    app->version = task.version;
    app->versionTime = task.lastUpdatedTime;
    app->setupExePath = task.setupExePath;
    // The install callback's second value is dropped, and the result is passed on as an int.
    return app->Install(task.downloadToFolder, {},
                        [done = std::move(done)](AppInstallResult result, std::uint64_t) { done(result); });
  }
};

class RecentCategory final : public DownloadTaskManager::RecentApps {
 public:
  void AddToRecent(std::uint64_t appId) override { UserClassificationApps::GetInstance()->AddToRecent(appId); }
};

class DownloadLogReports final : public DownloadTaskManager::Reports {
 public:
  int ReportDownload(std::uint64_t appId, const DownloadInfoLog& log) override {
    // Copies the log's figures into the report, narrowing several of them to 32 bits, and sends it
    // with the current user's encoded id.
    DownloadReportFigures figures;
    figures.downloadedBytes = log.downloadedBytes;
    figures.downloadedSinceCreated = log.counters[3];
    figures.uploadedBytes = log.uploadedBytes;
    figures.fromServerBytes = static_cast<std::int32_t>(log.counters[2]);
    figures.lowSpeedSeconds = static_cast<std::int32_t>(log.slowUpdates);
    figures.downloadingSeconds = static_cast<std::int32_t>(log.downloadingUpdates);
    figures.maxSpeed = log.maxDownloadSpeed;
    figures.limitSpeed = log.kitValue2;
    figures.percent = log.percent;
    return ClientRequest::SendDownloadLog(ThisUser::GetInstance().EncodeId(), appId, figures);
  }
};

// Constant-initialized: they outlive the manager's singleton, whose
// destructor may still release a download (and report it).
const SettingsFolders kSettingsFolders;
PlatformPackages platformPackages;
const LibraryGameRecords kLibraryGameRecords;
LibraryInstaller libraryInstaller;
RecentCategory recentCategory;
DownloadLogReports downloadLogReports;

}  // namespace

// Each pointer refers to an object with static storage duration, so the parts stay valid until the
// process exits.
DownloadTaskManager::Parts DownloadParts() {
  return {.folders = &kSettingsFolders,
          .platform = &platformPackages,
          .games = &kLibraryGameRecords,
          .installer = &libraryInstaller,
          .recent = &recentCategory,
          .reports = &downloadLogReports};
}
