#pragma once
// AppInformation: one game as the platform describes it, plus what this
// client knows about it locally (install folder, status, store page, overlay
// and launch flags). Always held by shared pointer; the library keeps one per
// app id and hands it to every component that works on a game.
//
// Threads: the platform's fields are written once, by ParseAppInformation,
// before the record is shared, and only read afterwards. The local state is
// its own object, shared by every record of the same app: when the library
// fetches a game again it adopts the older record's local state, so a thread
// that still holds the older record (a running game's completion, an
// install's end) keeps updating what the library shows. Its texts are read
// and written through the accessors under the state's own lock; the numbers
// are atomic.
//
// Paths from the platform (project name, programs, save folder) keep the
// platform's text as it came (the app JSON shows them so); they are joined to
// local folders only through Trel::safe_join or as a checked folder name, so
// a path that is absolute or climbs with ".." never reaches the disk.

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct app_manifest_info;

// Results of AppInformation::Install (the install result names, reused).
enum AppInstallResult : std::int32_t {
  kInstallStarted = 0,         // "allSucceed": the installer was started (and, in the callback, succeeded)
  kInstallNoSetup = 1,         // "unzipFailed": the setup program is not a file
  kInstallBadFolder = 2,       // "hasFileFailed": no such folder, or it lies under Program Files (x86)
  kInstallNotStarted = 3,      // "userQuitInstallTask": a full-screen program is in front, the
                               // installer could not start, or it failed
};

// Whether a full-screen program (a game, a video) is in front; an installer
// then does not start over it. The default answers "no".
class FullscreenProbe {
 public:
  virtual ~FullscreenProbe() = default;
  virtual bool IsFullscreenInFront() = 0;
};

// What the install operations need of the program around them.
struct InstallSettings {
  std::string clientFolder;                      // holds the platform installer; "": the program's folder
  std::shared_ptr<FullscreenProbe> fullscreen;   // null: never full screen
};
void SetInstallSettings(InstallSettings settings);

// The platform's installer program, in the client folder.
inline constexpr char kInstallerProgram[] = "Morvane.exe";

// An outside program of the client folder ("" meaning the program's own
// folder) by its Windows name, else by that name without ".exe"; "" when
// neither file exists.
std::string ClientProgramPath(const std::string& clientFolder, const std::string& windowsName);

// The status of a game record; the app JSON writes it as a word.
enum AppStatus : std::int32_t {
  noInstall = 0,
  installed = 1,
  downloading = 2,
  installing = 3,
  running = 4,
  savedateuploading = 5,
  savedatedownloading = 6,
  installedButHasError = 7,
};

// "noInstall" ... "installedButHasError"; "noInstall" for any other value.
const char* AppStatusWord(std::int32_t status);

// What the client knows locally about one app; see the header comment.
struct AppLocalState {
  std::atomic<std::int32_t> status{noInstall};
  std::atomic<bool> overlayEnabled{false};
  std::atomic<bool> launchedByClient{false};
  // Held while the install state is worked out from the disk and set, and
  // while an uninstall changes it: a look at the files taken before an
  // uninstall can then never set its verdict after it.
  std::mutex installStateMutex;
  mutable std::mutex mutex;  // guards the texts below
  std::string installFolder;  // ends in "/"; empty when not installed
  std::string storeUrl;
};

class AppInformation {
 public:
  // The id of a record that was not parsed from a platform object.
  static constexpr std::uint64_t kUnparsedAppId = 2147483647;

  AppInformation();

  // Platform fields (keys of the "Game/app" object in the comments).
  std::uint64_t appId = kUnparsedAppId;  // "gameId"
  std::string name;                      // "shortName"
  std::string searchName1, searchName2, searchName3;
  std::vector<std::string> searchNames;  // second, first, third copy
  std::string projectName;               // "projectName": the game's folder in an apps folder
  std::string torrentUrl;                // "torrentUrl"
  std::string iconUrl;                   // "iconImage"
  std::string backgroundUrl;             // "launcherImage"
  std::string hCoverUrl;                 // "hPoster"
  std::string vCoverUrl;                 // "vposter"
  std::string launchExePath;             // "gameLauncherExePath", else realRunExePath
  std::string realRunExePath;            // "gameRealRunExePath" (the 64-bit one when given)
  std::string realRunExePath64;          // "gameRealRunExePath64"
  std::string setupExePath;              // not from the platform
  std::string runParam;                  // "runParam" (the 64-bit one when given)
  std::string runParam64;                // "runParam64"
  std::int32_t downloadDiskSpaceMB = 0;  // "packageSizeMB"
  std::int32_t installDiskSpaceMB = 0;   // "installSizeMB", at least packageSizeMB * 1.25
  std::string version;                   // "appVersion"
  std::int64_t versionTime = 0;          // "versionTime"
  std::int32_t packageId = 0;            // "packageId"
  std::string configExePath;             // "configExePath"
  std::string officialWebsiteUrl;
  std::string bbsUrl;
  std::int32_t rootDirectory = 0;        // "saveDataParentDirectory": 0 none, 1-6 see GetSaveDataPath
  std::string savedataSubDirectory;      // "saveDataSubDirectory"
  std::int32_t cloudArchiveAuthority = 0;  // "cloudSavDataAuthority"
  std::int32_t chargingMethod = 2;
  std::string compatibilityModeReg;      // "~ " + RUNASADMIN and/or a layer name
  std::int64_t fromPackageId = 0;        // "fromPackageId"
  bool isSelfUpdate = false;             // "isSelfUpdate" == 1
  std::int32_t autoUpdateBehavior = 1;   // "isSelfUpdate" when 0..3, else 1

  // Local state.
  std::int32_t GetStatus() const { return local_->status.load(); }
  void SetStatus(std::int32_t status) { local_->status.store(status); }
  std::string GetInstallFolder() const;
  void SetInstallFolder(std::string folder);
  // For a change of the install state from outside (an uninstall); the
  // refreshes below take it themselves.
  std::unique_lock<std::mutex> LockInstallState() const { return std::unique_lock(local_->installStateMutex); }
  std::string GetStoreUrl() const;
  void SetStoreUrl(std::string url);
  bool IsOverlayEnabled() const { return local_->overlayEnabled.load(); }
  void SetOverlayEnabled(bool on) { local_->overlayEnabled.store(on); }
  bool IsLaunchedByClient() const { return local_->launchedByClient.load(); }
  void SetLaunchedByClient(bool on) { local_->launchedByClient.store(on); }
  // Shares the local state of an older record of the same app.
  void AdoptLocalState(const AppInformation& older) { local_ = older.local_; }

  // "webgame" in the launcher, real-run or 64-bit real-run path; sets status 1.
  bool IsWebGame();
  // A process named like the real-run program (tried first) or the launcher
  // runs; sets status 4.
  bool IsRunning();
  // Status 4 stays; the manifest file and the install folder present make it
  // 1; never lowers it. Returns the status.
  std::int32_t IsInstalled();
  // Not a web game, not self-updating, and installed or running.
  bool CanUpdate();
  // Works out the install folder and status from one library's apps folder:
  // the game folder with its file list "h" (3 or more failing files: 7), a
  // game folder of more than 10 files, or the key store's install path.
  // True when installed there.
  bool RefreshInstallState(const std::string& appsFolder);

  // The folder holding the manifest (the apps folder): the install folder
  // without its last part; "" when the install folder is not a folder.
  std::string GetLibraryFolder() const;
  // The library folder itself (one part further up); "" as above.
  std::string GetLibraryRoot() const;
  // The install path the key store keeps for this app, ending in "/"; "" when none.
  std::string GetInstallPathFromRegistry() const;
  // Registers the install in the key store: "Path" (the install folder), then
  // "Name"; the result of the "Name" write.
  bool WriteInstallRegistry() const;

  // Runs the platform installer for a package with a setup program:
  // `folder` + setupExePath is the setup, the game goes to
  // `folder` + "Games/" + projectName. The installer gets one argument, the
  // text it reads: "<setup>"#"<games folder>"#"<name>"#<id>#" ". Returns at
  // once; status is 3 while it runs. `done` runs once, on a watcher thread,
  // when a started installer ended: 0 when it exited 0 and the game is
  // installed (manifest and folder), else 3. A result other than 0 means
  // nothing was started and `done` never runs.
  AppInstallResult Install(const std::string& folder, const std::string& unused,
                           std::function<void(AppInstallResult, std::uint64_t appId)> done);
  // False when the install folder is empty; otherwise writes the manifest and
  // the key store entry.
  bool RegisterInstall();
  // The manifest in the apps folder: name, project, time, version, package;
  // the user's settings in it stay. False when nothing was written.
  bool WriteManifest();
  // Two desktop entries that start the game through its pelmo:// link: one in
  // the applications folder ($XDG_DATA_HOME/applications), one on the desktop.
  // Nothing is written when the install folder is not a folder.
  void CreateDesktopShortcut() const;
  // True when at least one of the two entries was deleted.
  bool DeleteDesktopShortcut() const;
  // Deletes the manifest beside the install folder (the folder itself need
  // not exist); false without an install folder or when nothing was deleted.
  bool DeleteManifest() const;
  bool DeleteInstallRegistry() const;
  // All three deletions run; true when all succeeded. The game's files stay.
  bool Uninstall();
  app_manifest_info LoadManifest() const;
  // The game's local save folder, without a trailing "/"; "" when the game
  // has none, is not installed, or names a folder outside its root.
  std::string GetSaveDataPath() const;

  // install folder + a relative platform path; "" when not installed or the
  // path would leave the install folder.
  std::string ProgramPath(const std::string& relative) const;

  // The shell actions of the local API; false when nothing was started (no
  // such folder or program, or the start failed).
  bool OpenSaveDataFolder() const;
  bool OpenConfigExe() const;
  bool OpenInstallFolder() const;

 private:
  std::shared_ptr<AppLocalState> local_;
};

// The key store path of an app's install registration:
// "SOFTWARE\Ravo\Apps\<id>". Readers and writers share it.
std::string AppRegistryKey(std::uint64_t appId);

// Whether a platform's project name can be a game's folder: one path part,
// not "." or "..", no separator or drive colon.
bool IsSafeFolderName(const std::string& name);

// A record from one platform app object; never null. A value that is not an
// object gives a new record with its defaults.
std::shared_ptr<AppInformation> ParseAppInformation(const rapidjson::Value& value);
