/*
 * Builds game records from platform JSON and works out, from the disk and the key store, where a
 * game is installed and in which state. ParseAppInformation fills the platform fields once;
 * RefreshInstallState and IsInstalled then set the install folder and status on the record's local
 * state, holding its install-state lock. The folder helpers derive the apps folder and library
 * root from the install folder, and platform-given subpaths reach the disk only through
 * Trel::safe_join or IsSafeFolderName. The open actions build on those paths and start nothing
 * when a path is empty or missing.
 */
#include "library/app_information.h"

#include "foundation/files.h"
#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/registry.h"
#include "foundation/text.h"
#include "library/app_manifest.h"
#include "platform/process.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The client stands for a 32-bit program on a 64-bit system: where the
// platform names a 64-bit program, that one runs.
constexpr bool kPrefer64BitPrograms = true;

// More files than this anywhere in a game folder mark it installed without a file list.
constexpr int kInstalledFileCount = 10;
// This many failing files in the check make an install "has error".
constexpr std::size_t kBrokenFileCount = 3;

// Indexed by "compatibilityModeReg" minus one, so 1 gives "WIN95" and 13 gives "WIN7RTM"; 0 or any
// value above 14 adds no layer.
constexpr const char* kCompatibilityLayers[] = {"WIN95",       "WIN98",       "NT4SP5",   "WIN2000",  "WINXP",
                                                 "WINXPSP2",    "WINXPSP3",    "WINSRV03SP1", "WINSRV08SP1",
                                                 "VISTARTM",    "VISTASP1",    "VISTASP2", "WIN7RTM",  "WIN8RTM"};

bool is_directory(const std::string& path) {
  std::error_code ec;
  // An empty path or a filesystem error counts as "not a directory"; the error code keeps failures
  // from throwing.
  return !path.empty() && fs::is_directory(path, ec);
}

bool is_file(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Anything that exists and is not a directory counts, not just regular files.
  return !path.empty() && fs::exists(status) && !fs::is_directory(status);
}

// Whether the tree holds more than `limit` regular files; stops counting there.
bool has_more_files_than(const std::string& folder, int limit) {
  std::error_code ec;
  int count = 0;
  // Subfolders that cannot be read are skipped; any other error, from the iterator or from
  // is_regular_file, ends the loop through `ec` and the count so far answers.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // With a limit of 10, the eleventh regular file returns true without walking the rest.
    if (it->is_regular_file(ec) && ++count > limit) return true;
  }
  return false;
}

// The folder text without its last `parts` parts, ending in "/".
std::string cut_parts(std::string folder, int parts) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // "/l/apps/Game/" with 1 part: trailing slashes go, the loop is skipped, and the last cut gives
  // "/l/apps/"; with 2 parts the loop first drops "/Game", giving "/l/". Running out of "/" gives
  // "".
  for (int i = 1; i < parts; ++i) {
    auto at = folder.rfind('/');
    if (at == std::string::npos) return {};
    folder.erase(at);
  }
  auto at = folder.rfind('/');
  return at == std::string::npos ? std::string() : folder.substr(0, at + 1);
}

}  // namespace

const char* AppStatusWord(std::int32_t status) {
  static constexpr const char* kWords[] = {"noInstall",         "installed",          "downloading",
                                           "installing",        "running",            "savedateuploading",
                                           "savedatedownloading", "installedButHasError"};
  // Negative or too-large values fall back to "noInstall" rather than reading past the table.
  if (status < 0 || status >= static_cast<std::int32_t>(std::size(kWords))) return kWords[0];
  return kWords[status];
}

std::string AppRegistryKey(std::uint64_t appId) { return "SOFTWARE\\Ravo\\Apps\\" + std::to_string(appId); }

bool IsSafeFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Each record starts with its own local state until AdoptLocalState replaces it.
AppInformation::AppInformation() : local_(std::make_shared<AppLocalState>()) {}

std::string AppInformation::GetInstallFolder() const {
  std::lock_guard lock(local_->mutex);
  return local_->installFolder;
}

void AppInformation::SetInstallFolder(std::string folder) {
  std::lock_guard lock(local_->mutex);
  local_->installFolder = std::move(folder);
}

std::string AppInformation::GetStoreUrl() const {
  std::lock_guard lock(local_->mutex);
  return local_->storeUrl;
}

void AppInformation::SetStoreUrl(std::string url) {
  std::lock_guard lock(local_->mutex);
  local_->storeUrl = std::move(url);
}

bool AppInformation::IsWebGame() {
  // A match in any of the three paths sets status installed on every call.
  for (const auto* path : {&launchExePath, &realRunExePath, &realRunExePath64}) {
    if (path->find("webgame") != std::string::npos) {
      SetStatus(installed);
      return true;
    }
  }
  return false;
}

bool AppInformation::IsRunning() {
  for (const auto* path : {&realRunExePath, &launchExePath}) {
    const std::string program = Trel::get_file_name(*path);
    // Only the program's file name is compared, so any process of that name counts; an empty path
    // is skipped. When nothing matches the status is left as it was.
    if (!program.empty() && Trel::is_process_running(program) != 0) {
      SetStatus(running);
      return true;
    }
  }
  return false;
}

std::int32_t AppInformation::IsInstalled() {
  const auto lock = LockInstallState();
  // A running game is reported as running without looking at the disk.
  if (GetStatus() == running) return running;
  const std::string folder = GetLibraryFolder();
  // The manifest lives in the apps folder derived from the install folder, so an install folder
  // that no longer exists yields no library folder and keeps the status unchanged.
  if (!folder.empty() && is_file(AppManifest::PathFor(appId, folder)) && is_directory(GetInstallFolder()))
    SetStatus(installed);
  return GetStatus();
}

bool AppInformation::CanUpdate() {
  if (IsWebGame() || isSelfUpdate) return false;
  const std::int32_t status = IsInstalled();
  return status == installed || status == running;
}

bool AppInformation::RefreshInstallState(const std::string& appsFolder) {
  const auto lock = LockInstallState();
  // A running game stays running when its folder is found again.
  auto found = [this](std::int32_t status) { SetStatus(GetStatus() == running ? running : status); };
  // The folder is only ever a single part under the apps folder: an empty or
  // climbing project name would make the apps folder itself, or a folder
  // outside it, the game's.
  if (IsSafeFolderName(projectName) && !appsFolder.empty()) {
    const std::string candidate = Trel::with_backslash(appsFolder) + projectName + "/";
    // The file list "h" takes precedence over the file count. Example: two failing files give
    // installed and true; three give installedButHasError and false, with the install folder still
    // set.
    if (is_file(candidate + "h")) {
      SetInstallFolder(candidate);
      std::vector<std::string> failures;
      Trel::verify_files(candidate, failures);
      found(failures.size() >= kBrokenFileCount ? installedButHasError : installed);
      return failures.size() < kBrokenFileCount;
    }
    // Without a file list, a folder of 11 or more regular files counts as installed with no check
    // of its contents.
    if (is_directory(candidate) && has_more_files_than(candidate, kInstalledFileCount)) {
      SetInstallFolder(candidate);
      found(installed);
      return true;
    }
  }
  const std::string registered = GetInstallPathFromRegistry();
  // The key store's path replaces the install folder even when it is empty, so a folder found by
  // an earlier refresh does not survive this fallback.
  SetInstallFolder(registered);
  if (is_directory(registered)) {
    found(installed);
    return true;
  }
  // Only an installed status is lowered; downloading, installing or running stay although the
  // install folder was replaced.
  if (GetStatus() == installed) {
    SetInstallFolder("");
    SetStatus(noInstall);
  }
  return false;
}

std::string AppInformation::GetLibraryFolder() const {
  const std::string folder = GetInstallFolder();
  return is_directory(folder) ? cut_parts(folder, 1) : std::string();
}

std::string AppInformation::GetLibraryRoot() const {
  const std::string folder = GetInstallFolder();
  return is_directory(folder) ? cut_parts(folder, 2) : std::string();
}

std::string AppInformation::GetInstallPathFromRegistry() const {
  std::string path =
      Trel::to_internal_path(Trel::read_registry_by_root_name("HKEY_CURRENT_USER", AppRegistryKey(appId), "Path"));
  // Only a whole folder path is an install path.
  if (path.empty() || path.front() != '/') return {};
  return Trel::with_backslash(path);
}

bool AppInformation::WriteInstallRegistry() const {
  const std::string key = AppRegistryKey(appId);
  // The result of the "Path" write is not checked; only the "Name" write decides the return value.
  Trel::set_registry_string(Trel::HKEY_CURRENT_USER, key, "Path", GetInstallFolder());
  return Trel::set_registry_string(Trel::HKEY_CURRENT_USER, key, "Name", name);
}

app_manifest_info AppInformation::LoadManifest() const { return AppManifest::GetAppManifest(appId, GetLibraryFolder()); }

std::string AppInformation::GetSaveDataPath() const {
  const std::string installFolder = GetInstallFolder();
  // No install folder means no save folder, even for roots that do not use it.
  if (installFolder.empty() || rootDirectory == 0) return {};
  std::string root;
  switch (rootDirectory) {
    case 1: root = Trel::get_appdata_folder(Trel::kCsidlPersonal); break;
    case 2: root = Trel::get_appdata_folder(Trel::kCsidlProfile); break;
    case 3: root = Trel::get_appdata_folder(Trel::kCsidlLocalAppData); break;
    case 4: root = Trel::get_appdata_folder(Trel::kCsidlAppData); break;
    // Root 5 puts the saves inside the game's own install folder.
    case 5: root = installFolder; break;
    case 6: root = Trel::get_appdata_folder(Trel::kLocalLowFolder); break;
    default: return {};
  }
  if (root.empty()) return {};
  std::string path = root;
  if (!savedataSubDirectory.empty()) {
    // A subdirectory that would leave the chosen root is refused with a warning instead of being
    // used.
    auto joined = Trel::safe_join(root, savedataSubDirectory);
    if (!joined) {
      Trel::log::warning("library", "app {}: save folder outside its root refused", appId);
      return {};
    }
    path = *joined;
  }
  // The trailing "/" goes first, then doubled separators are collapsed, so "a//b/" becomes "a/b".
  if (!path.empty() && path.back() == '/') path.pop_back();
  return Trel::replace_all(path, "//", "/");
}

std::string AppInformation::ProgramPath(const std::string& relative) const {
  const std::string folder = GetInstallFolder();
  if (folder.empty()) return {};
  auto joined = Trel::safe_join(folder, relative);
  if (!joined) {
    // A refused empty relative path is not logged, so a game without a config program leaves no
    // warning.
    if (!relative.empty()) Trel::log::warning("library", "app {}: program outside its install folder refused", appId);
    return {};
  }
  return *joined;
}

bool AppInformation::OpenSaveDataFolder() const {
  const std::string folder = GetSaveDataPath();
  // The folder is only handed to the desktop when it exists.
  return is_directory(folder) && platform::open_with_desktop(folder);
}

bool AppInformation::OpenConfigExe() const {
  const std::string program = ProgramPath(configExePath);
  if (!is_file(program)) return false;
  return Trel::shell_execute(program, "", Trel::get_directory_part(program), {});
}

bool AppInformation::OpenInstallFolder() const {
  const std::string folder = GetInstallFolder();
  return is_directory(folder) && platform::open_with_desktop(folder);
}

std::shared_ptr<AppInformation> ParseAppInformation(const rapidjson::Value& value) {
  using namespace Trel::json;
  auto app = std::make_shared<AppInformation>();
  // The record then keeps appId kUnparsedAppId and every other default.
  if (!value.IsObject()) return app;
  AppInformation& a = *app;
  a.appId = get_uint64(value, "gameId");
  a.projectName = get_string(value, "projectName");
  a.name = get_string(value, "shortName");
  // The three search names and the list are all copies of the short name.
  a.searchName1 = a.searchName2 = a.searchName3 = a.name;
  a.searchNames = {a.searchName2, a.searchName1, a.searchName3};
  a.launchExePath = get_string(value, "gameLauncherExePath");
  a.realRunExePath = get_string(value, "gameRealRunExePath");
  a.realRunExePath64 = get_string(value, "gameRealRunExePath64");
  a.runParam = get_string(value, "runParam");
  a.runParam64 = get_string(value, "runParam64");
  // The 64-bit program and its parameters replace the real-run ones whenever a 64-bit program is
  // given, even when "runParam64" is empty.
  if (kPrefer64BitPrograms && !a.realRunExePath64.empty()) {
    a.realRunExePath = a.realRunExePath64;
    a.runParam = a.runParam64;
  }
  // This fallback runs after the 64-bit swap, so a missing launcher takes the 64-bit program.
  if (a.launchExePath.empty()) a.launchExePath = a.realRunExePath;
  a.configExePath = get_string(value, "configExePath");

  std::string layers = get_int(value, "administratorAuthority") == 1 ? "RUNASADMIN" : "";
  const std::int32_t layer = get_int(value, "compatibilityModeReg");
  if (layer >= 1 && layer <= static_cast<std::int32_t>(std::size(kCompatibilityLayers)))
    layers += std::string(" ") + kCompatibilityLayers[layer - 1];
  // Example: admin 1 and layer 7 give "~ RUNASADMIN WINXPSP3"; layer 7 alone gives "~  WINXPSP3"
  // with two spaces, because the layer text starts with one.
  if (!layers.empty()) a.compatibilityModeReg = "~ " + layers;

  a.cloudArchiveAuthority = get_int(value, "cloudSavDataAuthority");
  a.savedataSubDirectory = get_string(value, "saveDataSubDirectory");
  a.rootDirectory = get_int(value, "saveDataParentDirectory");

  a.installDiskSpaceMB = get_int(value, "installSizeMB");
  a.downloadDiskSpaceMB = get_int(value, "packageSizeMB");
  // The install size is raised to at least 1.25 times the package size, truncated: a 1000 MB
  // package lifts an install size of 900 to 1250; 3 MB gives 3.
  const auto least = static_cast<std::int32_t>(static_cast<double>(a.downloadDiskSpaceMB) * 1.25);
  if (a.installDiskSpaceMB < least) a.installDiskSpaceMB = least;

  a.torrentUrl = get_string(value, "torrentUrl");
  a.version = get_string(value, "appVersion");
  a.versionTime = get_int64(value, "versionTime");
  a.packageId = get_int(value, "packageId");
  a.backgroundUrl = get_string(value, "launcherImage");
  a.iconUrl = get_string(value, "iconImage");
  a.hCoverUrl = get_string(value, "hPoster");
  a.vCoverUrl = get_string(value, "vposter");
  a.fromPackageId = get_int64(value, "fromPackageId");

  // Sets status installed on this record's own local state, which the library may later share by
  // adoption.
  if (a.IsWebGame()) a.SetStatus(installed);
  const std::int32_t selfUpdate = get_int(value, "isSelfUpdate");
  a.isSelfUpdate = selfUpdate == 1;
  // Example: 1 makes the game self-updating with behavior 1; 2 gives behavior 2 and no
  // self-update; -1 or 4 fall back to behavior 1.
  a.autoUpdateBehavior = selfUpdate >= 0 && selfUpdate <= 3 ? selfUpdate : 1;
  return app;
}
