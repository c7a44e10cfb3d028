/*
 * Keeps the user's settings in memory behind one mutex and mirrors them to the settings file.
 * Every change is made under the lock and ends in Commit, which serialises the settings, numbers
 * the content with a rising generation, releases the lock and only then hands the text to the file
 * object. Incoming text goes through FromJsonLocked, which applies the sections the text holds and
 * opens the protected password. ToJsonLocked fills defaults for empty values into a copy and
 * caches the user interface's reply. Library folder rules are left to the folder policy object.
 */
#include "core/user_settings_manager.h"

#include "core/settings_json.h"
#include "core/settings_platform.h"

#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;
using Trel::with_backslash;

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

UserSettingsManager::UserSettingsManager(Places places, std::shared_ptr<LibraryVolumes> volumes,
                                         std::shared_ptr<PasswordBox> passwords)
    : places_(std::move(places)),
      file_(places_.userDataFolder),
      folders_(places_.clientFolder, file_, std::move(volumes)),
      password_(std::move(passwords)) {
  // Taken because every call of DefaultLibraryFolder in this manager is made under the mutex.
  std::lock_guard lock(mutex_);
  folders_.DefaultLibraryFolder();
}

UserSettingsManager& UserSettingsManager::GetInstance() {
  // The inner static is constructed once, even with concurrent first callers. Wrapping it in a
  // lambda makes the handlers register on the process-wide bus exactly once, right after
  // construction.
  static UserSettingsManager& instance = []() -> UserSettingsManager& {
    static UserSettingsManager settings(Places{Trel::get_user_data_folder(), Trel::get_exe_folder()},
                                        std::make_shared<SystemLibraryVolumes>(),
                                        std::make_shared<SecretBoxPasswords>(platform::secret_box::for_user()));
    settings.RegisterMessageHandlers(Trel::bus::ravo_bus::instance());
    return settings;
  }();
  return instance;
}

void UserSettingsManager::SetBeforeReplaceHook(core::detail::before_replace_hook hook) {
  file_.SetBeforeReplaceHook(std::move(hook));
}

// ---- file -----------------------------------------------------------------

void UserSettingsManager::Init() {
  std::unique_lock lock(mutex_);
  std::error_code ec;
  const fs::path file = SettingFile();
  if (!fs::exists(file, ec) || fs::is_directory(file, ec)) {
    // With no file, or a folder at its path, the defaults plus what AddAppLibrary adds are written
    // out as the first file.
    folders_.AddAppLibrary(settings_.libraryFolders);
  } else if (!LoadLocked()) {
    // Kept as it is: a file we cannot read now may still be the user's.
    Trel::log::warning("settings", "{} cannot be read; defaults used, the file is left alone", file.string());
    return;
  }
  Commit(lock);
}

void UserSettingsManager::Load() {
  std::unique_lock lock(mutex_);
  // A failed read leaves the in-memory settings untouched and writes nothing.
  if (LoadLocked()) Commit(lock);
}

bool UserSettingsManager::LoadLocked() {
  const auto text = file_.Read();
  // Any text the file object returns counts as loaded, whatever FromJsonLocked's parse result is.
  if (!text) return false;
  FromJsonLocked(*text);
  return true;
}

bool UserSettingsManager::Save() {
  std::unique_lock lock(mutex_);
  return Commit(lock);
}

// The increment happens while the lock is held, so the number names exactly this content;
// SetSettings relies on this to tell whether a later change was committed after its own. The
// caller's lock is left unlocked on return.
bool UserSettingsManager::Commit(std::unique_lock<std::mutex>& lock) {
  const std::string text = ToJsonLocked(true);
  const std::uint64_t generation = ++generation_;
  lock.unlock();
  return file_.Commit(text, generation);
}

std::string UserSettingsManager::FileDefaultLibraryLocked() {
  const UserSettings& s = settings_;
  // The file's default is needed only when the library list or the screenshot folder is empty;
  // otherwise the empty result is not used.
  if (!s.libraryFolders.empty() && !s.screenshotpath.empty()) return {};
  // Read again only when the file is another one or was written since: a
  // new user's interface asks for the settings far more often.
  const auto stamp = file_.CurrentStamp();
  if (stamp && fileLibrary_ && fileLibrary_->stamp == *stamp) return fileLibrary_->library;
  fileLibrary_.reset();
  if (const auto text = file_.Read()) {
    if (auto named = LibraryFolderPolicy::LibraryNamedIn(*text)) {
      // Cached only when SettingsFile::Settled accepts the stamp; otherwise the file is read again
      // on the next call.
      if (stamp && SettingsFile::Settled(*stamp)) fileLibrary_ = FileLibrary{*stamp, *named};
      return *named;
    }
  }
  // Chosen by free space, which changes without the file: never kept.
  return folders_.VolumeLibraryFolder();
}

std::string UserSettingsManager::DefaultScreenshotFolder(const std::string& defaultLibrary) {
  // For example, "/home/u/Games/" gives "/home/u/Games/RavoScreenShot/". An empty library gives
  // the relative "RavoScreenShot/", which is returned but never created.
  std::string folder = defaultLibrary + "RavoScreenShot/";
  std::error_code ec;
  // Made again when someone removed it; never relative to the working folder.
  if (defaultLibrary.starts_with('/') && !fs::is_directory(folder, ec)) fs::create_directories(folder, ec);
  return folder;
}

// ---- JSON -----------------------------------------------------------------

std::string UserSettingsManager::ToJson() {
  std::lock_guard lock(mutex_);
  return ToJsonLocked(false);
}

std::string UserSettingsManager::ToJsonLocked(bool forFile) {
  UserSettings& s = settings_;
  const bool noLibrary = s.libraryFolders.empty();
  const std::string fileDefault = FileDefaultLibraryLocked();
  // This fill is written into settings_ itself, so it stays in memory and later replies and saves
  // see it.
  if (s.tempDownloadPath.empty()) {
    s.tempDownloadPath =
        folders_.DefaultTempDownloadPath(noLibrary ? std::vector<std::string>{fileDefault} : s.libraryFolders);
  }
  // Computed before the cache check, so a removed screenshot folder is made again even when the
  // cached reply is returned.
  const std::string screenshotFolder = s.screenshotpath.empty() ? DefaultScreenshotFolder(fileDefault) : std::string();
  // The same settings and the same file give the same text.
  if (!forFile && lastReply_ && lastReply_->from == s && lastReply_->fileDefault == fileDefault)
    return lastReply_->text;
  // What is written: the stored folder list, the protected password (in
  // clear for the user interface) and the defaults of empty values.
  UserSettings view = s;
  // With no stored library, the file's default, or the one chosen by free space, is written as the
  // only entry.
  view.libraryFolders = noLibrary ? std::vector<std::string>{fileDefault} : folders_.StoredFolders(s.libraryFolders);
  view.tempDownloadPath = with_backslash(s.tempDownloadPath);
  if (view.screenshotpath.empty()) view.screenshotpath = screenshotFolder;
  auto orDefault = [](std::string& v, const char* d) {
    if (v.empty()) v = d;
  };
  view.passWord = forFile ? password_.Protect(s.passWord) : s.passWord;
  orDefault(view.capturehotkey, "1");
  orDefault(view.startrechotkey, "2");
  orDefault(view.stoprechotkey, "3");
  std::string text = settings_json::Write(view);
  // Only replies for the user interface are cached. The file text carries the protected password
  // instead of the clear one.
  if (!forFile) lastReply_ = Reply{s, fileDefault, text};
  return text;
}

void UserSettingsManager::FromJson(std::string_view text) {
  std::unique_lock lock(mutex_);
  FromJsonLocked(text);
  Commit(lock);
}

Trel::json::parse_error UserSettingsManager::FromJsonLocked(std::string_view text) {
  UserSettings& s = settings_;
  const settings_json::Reading r = settings_json::Read(text);
  if (r.parsed == Trel::json::parse_error::none && r.sections != 0) {
    settings_json::CopyPresent(r, s);
    // Opened whenever the account section is present, whether the text came from the file or
    // through SetSettings.
    if (r.Has(settings_json::kAccount)) s.passWord = password_.Open(s.passWord);
    if (r.Has(settings_json::kDownload)) {
      const std::vector<std::string>& stored = r.values.libraryFolders;
      if (!stored.empty()) s.libraryFolders = folders_.KeptFolders(stored);
      // Bounded by the folders kept, so that the default always names one.
      const std::size_t kept = stored.empty() ? 0 : s.libraryFolders.size();
      const int index = r.values.defaultPathIndex;
      // Example: with three folders kept, an index of 5 or -1 becomes 0. When the stored list is
      // empty, kept is 0, so the index always becomes 0.
      s.defaultPathIndex = index >= 0 && static_cast<std::size_t>(index) < kept ? index : 0;
      // Derived from the new list only when neither the text nor memory gave a path; the result
      // then passes through with_backslash, as it does on output.
      if (s.tempDownloadPath.empty()) s.tempDownloadPath = folders_.DefaultTempDownloadPath(s.libraryFolders);
      s.tempDownloadPath = with_backslash(s.tempDownloadPath);
    }
  } else if (r.parsed == Trel::json::parse_error::too_deep) {
    Trel::log::warning("settings", "settings text nested too deeply; nothing applied");
  } else {
    Trel::log::warning("settings", "settings text is not a JSON object; nothing applied");
  }
  // A library inside the client folder is always in the list.
  folders_.AddClientLibraries(s.libraryFolders);
  return r.parsed;
}

std::string UserSettingsManager::SetSettings(std::string_view text) {
  std::unique_lock lock(mutex_);
  const UserSettings before = settings_;
  // A text that is too deep applies nothing from the text, but FromJsonLocked has already added
  // client libraries, so the copy taken before is put back.
  if (FromJsonLocked(text) == Trel::json::parse_error::too_deep) {
    settings_ = before;
    return {};
  }
  const int upload = settings_.uploadLimit, download = settings_.speedLimit;
  auto listener = speedLimitListener_;
  const std::uint64_t mine = generation_ + 1;  // the content Commit takes
  if (!Commit(lock)) {
    // What the user interface shows must be what the next start reads: the
    // change is taken back unless a later change has been taken since.
    std::lock_guard again(mutex_);
    if (generation_ == mine) settings_ = before;
    Trel::log::warning("settings", "settings change not saved; the previous settings stay");
    return {};
  }
  // Called outside the lock with the limits read before the lock was released, so the listener may
  // call back into this manager without deadlock.
  if (listener) listener(upload, download);
  // Built under a fresh lock, so the reply may include changes that other threads made after this
  // commit.
  return ToJson();
}

int UserSettingsManager::SkipClientUpdate(const std::string& version) {
  Update([&](UserSettings& s) {
    s.behavior = 3;
    s.skip = version;
  });
  // Reports 1 to the bus caller whatever Update returns.
  return 1;
}

// ---- library folders ------------------------------------------------------

std::string UserSettingsManager::LibraryFoldersToJson() {
  std::vector<std::string> folders;
  int defaultIndex = 0;
  {
    std::lock_guard lock(mutex_);
    folders = settings_.libraryFolders;
    defaultIndex = settings_.defaultPathIndex;
  }
  // Rendered from a copy after the lock is released, so the folder policy's work runs without
  // holding the mutex.
  return folders_.ToJson(folders, defaultIndex);
}

int UserSettingsManager::AddLibraryFolder(const std::string& path) { return ListLibraryFolder(path, false); }

int UserSettingsManager::RestoreLibraryFolder(const std::string& path) { return ListLibraryFolder(path, true); }

int UserSettingsManager::ListLibraryFolder(const std::string& path, bool asDefault) {
  std::string folder = path;
  // CheckNew may rewrite the folder, which is why a copy is passed. It runs before locking, and
  // any result other than kFits is returned to the caller as it is.
  const int check = folders_.CheckNew(folder);
  if (check != LibraryFolderPolicy::kFits) return check;
  std::unique_lock lock(mutex_);
  auto& folders = settings_.libraryFolders;
  // A folder that is already listed keeps its place, even when a restore asks for it as the
  // default.
  if (Contains(folders, folder)) return kLibraryListed;
  if (asDefault) {
    // A restore puts the folder first and makes it the default; an add appends it and keeps the
    // current default index.
    folders.insert(folders.begin(), folder);
    settings_.defaultPathIndex = 0;
  } else {
    folders.push_back(folder);
  }
  Commit(lock);
  return kLibraryAdded;
}

std::vector<std::string> UserSettingsManager::GetLibraryFolders() {
  std::unique_lock lock(mutex_);
  bool loaded = false;
  if (settings_.libraryFolders.empty()) {
    loaded = LoadLocked();
    // After a failed or empty reload, the default library is added so that the list holds at least
    // one folder before GameFolders maps it.
    if (settings_.libraryFolders.empty()) settings_.libraryFolders.push_back(folders_.DefaultLibraryFolder());
  }
  std::vector<std::string> result = folders_.GameFolders(settings_.libraryFolders);
  // Written only after a successful reload. A default library added without one stays in memory
  // until the next commit.
  if (loaded) Commit(lock);
  return result;
}

bool UserSettingsManager::ExeDirHasRavoLibrary() const { return folders_.ClientLibraryExists(); }

std::string UserSettingsManager::GetDefaultLibraryFolder() {
  std::lock_guard lock(mutex_);
  return folders_.DefaultLibraryFolder();
}

std::string UserSettingsManager::GetDefaultTempDownloadPath() {
  std::lock_guard lock(mutex_);
  return folders_.DefaultTempDownloadPath(settings_.libraryFolders);
}

// ---- account and reset ----------------------------------------------------

void UserSettingsManager::SetAccount(const AccountRecord& account) {
  Update([&](UserSettings& s) {
    s.userName = account.userName;
    s.passWord = account.passWord;
    s.isRemeberMe = account.isRemeberMe;
    s.isAutoLogin = account.isAutoLogin;
  });
}

void UserSettingsManager::Reset() {
  Update([](UserSettings& s) {
    // The close-button and run-app choices go back to their declared defaults of 2 and 1. Library,
    // download, hotkey and update settings are left as they are.
    const UserSettings initial;
    s.language.clear();
    s.region.clear();
    s.userName.clear();
    s.passWord.clear();
    s.isRemeberMe = false;
    s.isAutoLogin = false;
    s.width = 0;
    s.height = 0;
    s.onClickCloseButton = initial.onClickCloseButton;
    s.onRunApp = initial.onRunApp;
    s.isAutoRun = false;
    s.isRemindMeQuit = false;
  });
}

UserSettings UserSettingsManager::Get() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The change runs under the lock and is always committed, even when it changes nothing. The result
// tells whether the file write succeeded.
bool UserSettingsManager::Update(const std::function<void(UserSettings&)>& change) {
  std::unique_lock lock(mutex_);
  change(settings_);
  return Commit(lock);
}
