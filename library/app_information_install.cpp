// The local traces of an installed game: the platform installer's run, the
// manifest and key store registration, the desktop entries, and their removal.

#include "library/app_information.h"

#include "foundation/deployment.h"
#include "foundation/files.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/registry.h"
#include "foundation/text.h"
#include "library/app_manifest.h"
#include "library/app_information_desktop_entry.h"
#include "platform/key_store.h"
#include "platform/known_folders.h"
#include "platform/process.h"

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

constexpr const char* kComponent = "library";

std::mutex settingsMutex;
InstallSettings settings;  // guarded by settingsMutex

InstallSettings CurrentSettings() {
  std::lock_guard lock(settingsMutex);
  return settings;
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !path.empty() && fs::exists(status) && !fs::is_directory(status);
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// The installer's fields are quoted and "#"-separated: a quote inside one
// would end the field early and shift every later one.
bool FitsInstallerField(const std::string& text) { return text.find('"') == std::string::npos; }

bool RemoveFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::remove(path, ec);
}

}  // namespace

std::string ClientProgramPath(const std::string& clientFolder, const std::string& windowsName) {
  const std::string folder = Trel::with_backslash(clientFolder.empty() ? Trel::get_exe_folder() : clientFolder);
  if (IsFile(folder + windowsName)) return folder + windowsName;
  if (!windowsName.ends_with(".exe")) return {};
  const std::string bare = folder + windowsName.substr(0, windowsName.size() - 4);
  return IsFile(bare) ? bare : std::string();
}

void SetInstallSettings(InstallSettings next) {
  std::lock_guard lock(settingsMutex);
  settings = std::move(next);
}

AppInstallResult AppInformation::Install(const std::string& folder, const std::string&,
                                         std::function<void(AppInstallResult, std::uint64_t)> done) {
  const auto setup = Trel::safe_join(folder, setupExePath);
  if (!setup || !IsFile(*setup)) {
    SetStatus(noInstall);
    return kInstallNoSetup;
  }
  const std::string setupFolder = Trel::get_directory_part(*setup);
  if (!IsDirectory(folder)) return kInstallBadFolder;
  const InstallSettings current = CurrentSettings();
  const std::string programFilesX86 =
      Trel::deployment::instance().get(Trel::keys::ProgramFilesX86Folder);
  if (!programFilesX86.empty() && folder.starts_with(programFilesX86)) {
    SetStatus(noInstall);
    return kInstallBadFolder;
  }
  if (current.fullscreen && current.fullscreen->IsFullscreenInFront()) {
    SetStatus(noInstall);
    return kInstallNotStarted;
  }
  if (!IsSafeFolderName(projectName)) {
    Trel::log::warning(kComponent, "app {}: project name {} cannot be a folder; no installer runs", appId,
                       projectName);
    SetStatus(noInstall);
    return kInstallBadFolder;
  }
  const std::string gamesFolder = Trel::with_backslash(folder) + "Games/" + projectName + "/";
  if (!FitsInstallerField(*setup) || !FitsInstallerField(gamesFolder) || !FitsInstallerField(name)) {
    Trel::log::warning(kComponent, "app {}: a quote in the setup path, folder or name; no installer runs", appId);
    SetStatus(noInstall);
    return kInstallNotStarted;
  }
  const std::string program = ClientProgramPath(current.clientFolder, kInstallerProgram);
  if (program.empty()) {
    Trel::log::warning(kComponent, "app {}: no installer program {} in the client folder", appId, kInstallerProgram);
    SetStatus(noInstall);
    return kInstallNotStarted;
  }
  // The installer reads its whole command line as this one text.
  const std::string text = "\"" + *setup + "\"#\"" + gamesFolder + "\"#\"" + name + "\"#" + std::to_string(appId) +
                           "#\" \"";
  // The state is set before the start, so a quick installer's end cannot be
  // overtaken by it.
  SetStatus(installing);
  // The end may come after this record is gone: it works on a record that
  // shares the local state, which the library's newer records share too.
  auto probe = std::make_shared<AppInformation>();
  probe->appId = appId;
  probe->local_ = local_;
  const std::uint64_t id = appId;
  platform::spawn_options options;
  options.working_folder = setupFolder;
  const bool started = platform::start(
      {program, text}, options, [probe, id, done = std::move(done)](bool ran, int exitCode) {
        // A failed start is answered by Install's own result alone.
        if (!ran) return;
        probe->SetStatus(noInstall);
        const bool ok = exitCode == 0 && probe->IsInstalled() == installed;
        if (exitCode != 0) Trel::log::warning(kComponent, "app {}: the installer exited with {}", id, exitCode);
        if (done) done(ok ? kInstallStarted : kInstallNotStarted, id);
      });
  if (!started) {
    Trel::log::warning(kComponent, "app {}: the installer {} did not start", appId, program);
    SetStatus(noInstall);
    return kInstallNotStarted;
  }
  return kInstallStarted;
}

bool AppInformation::RegisterInstall() {
  std::string folder = GetInstallFolder();
  if (folder.empty()) return false;
  if (folder.back() != '/') SetInstallFolder(folder += "/");
  WriteManifest();
  WriteInstallRegistry();
  return true;
}

bool AppInformation::WriteManifest() {
  const std::string folder = GetLibraryFolder();
  // Without an apps folder the manifest would land in the working folder.
  if (folder.empty()) return false;
  AppManifest manifest(appId, true, folder);
  manifest.info.name = Trel::ansi_to_utf8(name);
  manifest.info.project = projectName;
  manifest.info.lastUpdated = versionTime;
  manifest.info.version = version;
  manifest.info.realRunExePath = realRunExePath;
  manifest.info.package = packageId;
  return manifest.Write();
}

void AppInformation::CreateDesktopShortcut() const {
  const std::string folder = GetInstallFolder();
  if (!IsDirectory(folder)) return;
  // The client core itself opens the link, wherever the desktop's scheme handler points.
  const std::string entry = DesktopEntryText(name, appId, folder, platform::executable_path().string());
  for (const auto& path : DesktopEntryPaths(*this)) {
    if (path.empty()) continue;
    if (!WriteDesktopEntry(path, entry, appId))
      Trel::log::warning(kComponent, "app {}: the desktop entry {} was not written", appId, path);
  }
}

bool AppInformation::DeleteDesktopShortcut() const {
  bool deleted = false;
  for (const auto& path : DesktopEntryPaths(*this))
    if (IsDesktopEntryOf(path, appId)) deleted = RemoveFile(path) || deleted;
  return deleted;
}

bool AppInformation::DeleteManifest() const {
  std::string folder = GetInstallFolder();
  // An empty install folder would make the manifest's path relative: the
  // working folder's file is never this game's.
  if (folder.empty() || folder.front() != '/') return false;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string apps = Trel::get_directory_part(folder);
  if (apps.empty() || apps == "/") return false;
  return RemoveFile(AppManifest::PathFor(appId, apps));
}

bool AppInformation::DeleteInstallRegistry() const {
  auto store = platform::key_store::for_user();
  if (!store) return false;
  const std::string root(Trel::registry_root_name(Trel::HKEY_CURRENT_USER));
  const std::string key = AppRegistryKey(appId);
  // The key holds only these two values; nothing writes a subkey below it.
  const bool path = store->remove(root, key, "Path");
  const bool label = store->remove(root, key, "Name");
  return path && label;
}

bool AppInformation::Uninstall() {
  const bool manifest = DeleteManifest();
  const bool shortcut = DeleteDesktopShortcut();
  const bool registry = DeleteInstallRegistry();
  return manifest && shortcut && registry;
}
