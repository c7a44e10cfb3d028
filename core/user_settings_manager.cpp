#include "core/user_settings_manager.h"

#include "core/settings_platform.h"

#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;
using Trel::with_backslash;
using Trel::json::get_bool;
using Trel::json::get_int;
using Trel::json::get_string;

namespace {

constexpr int kSpeedLimitUnset = 8192;  // a stored 8192 means "no limit chosen"

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string ReadFile(const fs::path& file, bool& ok) {
  std::error_code ec;
  ok = false;
  if (!fs::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = !in.bad();
  return text;
}

template <class Writer>
void Key(Writer& w, const char* name) {
  w.Key(name);
}

template <class Writer>
void Str(Writer& w, const char* name, const std::string& value) {
  w.Key(name);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

template <class Writer>
void Int(Writer& w, const char* name, int value) {
  w.Key(name);
  w.Int(value);
}

template <class Writer>
void Bool(Writer& w, const char* name, bool value) {
  w.Key(name);
  w.Bool(value);
}

}  // namespace

UserSettingsManager::UserSettingsManager(Places places, std::shared_ptr<LibraryVolumes> volumes,
                                         std::shared_ptr<PasswordBox> passwords)
    : places_(std::move(places)), volumes_(std::move(volumes)), passwords_(std::move(passwords)) {
  std::lock_guard lock(mutex_);
  DefaultLibraryFolderLocked();
}

UserSettingsManager& UserSettingsManager::GetInstance() {
  static UserSettingsManager& instance = []() -> UserSettingsManager& {
    static UserSettingsManager settings(Places{Trel::get_user_data_folder(), Trel::get_exe_folder()},
                                        std::make_shared<SystemLibraryVolumes>(),
                                        std::make_shared<SecretBoxPasswords>(platform::secret_box::for_user()));
    settings.RegisterMessageHandlers(Trel::bus::ravo_bus::instance());
    return settings;
  }();
  return instance;
}

void UserSettingsManager::RegisterMessageHandlers(Trel::bus::ravo_bus& bus) {
  SetSpeedLimitListener([&bus](int upload, int download) { Trel::bus::send<kSetSpeedLimit>(bus, upload, download); });
  Trel::bus::register_handler<kGetAppLibs>(bus, [this] { return LibraryFoldersToJson(); });
  Trel::bus::register_handler<kAddAppLib>(bus, [this](std::string path) { return AddLibraryFolder(path); });
  Trel::bus::register_handler<kRestoreAppLib>(bus, [this](std::string path) { return RestoreLibraryFolder(path); });
  Trel::bus::register_handler<kGetSettings>(bus, [this] { return ToJson(); });
  Trel::bus::register_handler<kSetSettings>(bus, [this](std::string text) { return SetSettings(text); });
  Trel::bus::register_handler<kSkipClientUpdate>(bus, [this](std::string version) { return SkipClientUpdate(version); });
}

void UserSettingsManager::SetSpeedLimitListener(std::function<void(int, int)> listener) {
  std::lock_guard lock(mutex_);
  speedLimitListener_ = std::move(listener);
}

void UserSettingsManager::SetBeforeReplaceHook(core_detail::before_replace_hook hook) {
  std::lock_guard lock(fileMutex_);
  beforeReplace_ = std::move(hook);
}

// ---- file -----------------------------------------------------------------

void UserSettingsManager::Init() {
  std::unique_lock lock(mutex_);
  std::error_code ec;
  const fs::path file = SettingFile();
  if (!fs::exists(file, ec) || fs::is_directory(file, ec)) {
    AddAppLibraryFolderLocked();
  } else if (!LoadLocked()) {
    // Kept as it is: a file we cannot read now may still be the user's.
    Trel::log::warning("settings", "{} cannot be read; defaults used, the file is left alone", file.string());
    return;
  }
  Commit(lock);
}

void UserSettingsManager::Load() {
  std::unique_lock lock(mutex_);
  if (LoadLocked()) Commit(lock);
}

bool UserSettingsManager::LoadLocked() {
  bool ok = false;
  std::string text = ReadFile(SettingFile(), ok);
  if (!ok) return false;
  FromJsonLocked(text);
  return true;
}

bool UserSettingsManager::Save() {
  std::unique_lock lock(mutex_);
  return Commit(lock);
}

bool UserSettingsManager::Commit(std::unique_lock<std::mutex>& lock) {
  std::string text = ToJsonLocked(true);
  const std::uint64_t generation = ++generation_;
  lock.unlock();

  std::lock_guard fileLock(fileMutex_);
  // A later content already on disk makes this one obsolete.
  if (generation <= writtenGeneration_) return true;
  std::error_code ec;
  fs::create_directories(places_.userDataFolder, ec);
  if (!core_detail::replace_file(SettingFile(), text, beforeReplace_)) return false;
  writtenGeneration_ = generation;
  return true;
}

// ---- JSON -----------------------------------------------------------------

std::string UserSettingsManager::ToJson() {
  std::lock_guard lock(mutex_);
  return ToJsonLocked(false);
}

std::string UserSettingsManager::ToJsonLocked(bool forFile) {
  UserSettings& s = settings_;
  std::vector<std::string> downloadPath;
  if (s.libraryFolders.empty()) {
    downloadPath.push_back(DefaultLibraryFolderLocked());
  } else {
    const std::string clientLibrary = ClientLibrary();
    std::copy_if(s.libraryFolders.begin(), s.libraryFolders.end(), std::back_inserter(downloadPath),
                 [&](const std::string& f) { return f != clientLibrary; });
  }
  if (s.tempDownloadPath.empty()) s.tempDownloadPath = DefaultTempDownloadPathLocked();
  std::string screenshots = s.screenshotpath;
  if (screenshots.empty()) {
    screenshots = DefaultLibraryFolderLocked() + "RavoScreenShot/";
    std::error_code ec;
    fs::create_directories(screenshots, ec);
  }
  auto orDefault = [](const std::string& v, const char* d) { return v.empty() ? std::string(d) : v; };

  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  Key(w, "account");
  w.StartObject();
  Bool(w, "isAutoLogin", s.isAutoLogin);
  Str(w, "userName", s.userName);
  Str(w, "passWord", forFile ? ProtectPassword(s.passWord) : s.passWord);
  Bool(w, "isRemeberMe", s.isRemeberMe);
  w.EndObject();
  Key(w, "basic");
  w.StartObject();
  Int(w, "onClickCloseButton", s.onClickCloseButton);
  Int(w, "onRunApp", s.onRunApp);
  Bool(w, "isAutoRun", s.isAutoRun);
  Bool(w, "isRemindMeQuit", s.isRemindMeQuit);
  w.EndObject();
  Key(w, "download");
  w.StartObject();
  Key(w, "downloadPath");
  w.StartArray();
  for (const std::string& folder : downloadPath) w.String(folder.data(), static_cast<rapidjson::SizeType>(folder.size()));
  w.EndArray();
  Bool(w, "isSpeedLimit", s.isSpeedLimit);
  Bool(w, "isUploadLimit", s.isUploadLimit);
  Int(w, "speedLimit", s.speedLimit);
  Int(w, "uploadLimit", s.uploadLimit);
  Int(w, "defaultPathIndex", s.defaultPathIndex);
  Bool(w, "customTempDownloadPath", s.customTempDownloadPath);
  Str(w, "tempDownloadPath", with_backslash(s.tempDownloadPath));
  w.EndObject();
  Key(w, "international");
  w.StartObject();
  Str(w, "language", s.language);
  Str(w, "region", s.region);
  w.EndObject();
  Key(w, "inApp");
  w.StartObject();
  Str(w, "capturehotkey", orDefault(s.capturehotkey, "1"));
  Str(w, "startrechotkey", orDefault(s.startrechotkey, "2"));
  Str(w, "stoprechotkey", orDefault(s.stoprechotkey, "3"));
  Str(w, "screenshotpath", screenshots);
  w.EndObject();
  Key(w, "window");
  w.StartObject();
  Int(w, "width", s.width);
  Int(w, "height", s.height);
  w.EndObject();
  Key(w, "update");
  w.StartObject();
  Int(w, "behavior", s.behavior);
  Str(w, "skip", s.skip);
  w.EndObject();
  Int(w, "startupType", s.startupType);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void UserSettingsManager::FromJson(std::string_view text) {
  std::unique_lock lock(mutex_);
  FromJsonLocked(text);
  Commit(lock);
}

Trel::json::parse_error UserSettingsManager::FromJsonLocked(std::string_view text) {
  UserSettings& s = settings_;
  rapidjson::Document doc;
  const auto parsed = Trel::json::parse(doc, text);
  if (parsed == Trel::json::parse_error::none && doc.IsObject()) {
    if (const auto* a = Trel::json::find(doc, "account")) {
      s.isAutoLogin = get_bool(*a, "isAutoLogin");
      s.userName = get_string(*a, "userName");
      s.passWord = OpenPassword(get_string(*a, "passWord"));
      s.isRemeberMe = get_bool(*a, "isRemeberMe");
    }
    if (const auto* b = Trel::json::find(doc, "basic")) {
      int close = get_int(*b, "onClickCloseButton");
      s.onClickCloseButton = close == 0 || close == 1 ? close : 2;
      s.onRunApp = get_int(*b, "onRunApp") == 1 ? 1 : 0;
      s.isAutoRun = get_bool(*b, "isAutoRun");
      s.isRemindMeQuit = get_bool(*b, "isRemindMeQuit");
    }
    if (const auto* d = Trel::json::find(doc, "download")) {
      const auto* paths = Trel::json::find(*d, "downloadPath");
      const rapidjson::SizeType count = paths && paths->IsArray() ? paths->Size() : 0;
      if (count > 0) {
        s.libraryFolders.clear();
        for (const auto& element : paths->GetArray()) {
          std::string folder = with_backslash(Trel::json::to_string(element));
          if (folder.empty() || Contains(s.libraryFolders, folder)) continue;
          if (folder.front() != '/') {
            Trel::log::warning("settings", "library folder {} is not a full path; dropped", folder);
            continue;
          }
          std::error_code ec;
          fs::create_directories(folder, ec);
          if (IsFolder(folder)) {
            s.libraryFolders.push_back(folder);
          } else {
            Trel::log::warning("settings", "library folder {} cannot be created; dropped", folder);
          }
        }
      }
      int index = get_int(*d, "defaultPathIndex");
      // Bounded by the folders kept, so that the default always names one.
      const std::size_t kept = count > 0 ? s.libraryFolders.size() : 0;
      s.defaultPathIndex = index >= 0 && static_cast<std::size_t>(index) < kept ? index : 0;
      s.isSpeedLimit = get_bool(*d, "isSpeedLimit");
      s.isUploadLimit = get_bool(*d, "isUploadLimit");
      s.speedLimit = get_int(*d, "speedLimit");
      if (s.speedLimit == kSpeedLimitUnset) s.speedLimit = 0;
      s.uploadLimit = get_int(*d, "uploadLimit");
      s.customTempDownloadPath = get_bool(*d, "customTempDownloadPath");
      s.tempDownloadPath = get_string(*d, "tempDownloadPath");
      if (s.tempDownloadPath.empty()) s.tempDownloadPath = DefaultTempDownloadPathLocked();
      s.tempDownloadPath = with_backslash(s.tempDownloadPath);
    }
    if (const auto* i = Trel::json::find(doc, "international")) {
      s.language = get_string(*i, "language");
      s.region = get_string(*i, "region");
    }
    if (const auto* g = Trel::json::find(doc, "inApp")) {
      s.capturehotkey = get_string(*g, "capturehotkey");
      s.screenshotpath = get_string(*g, "screenshotpath");
      s.startrechotkey = get_string(*g, "startrechotkey");
      s.stoprechotkey = get_string(*g, "stoprechotkey");
    }
    if (const auto* w = Trel::json::find(doc, "window")) {
      s.width = get_int(*w, "width");
      s.height = get_int(*w, "height");
    }
    if (const auto* u = Trel::json::find(doc, "update")) {
      int behavior = get_int(*u, "behavior");
      s.behavior = behavior >= 0 && behavior <= 3 ? behavior : 0;
      s.skip = get_string(*u, "skip");
    }
    const auto* startup = Trel::json::find(doc, "startupType");
    bool nonZero = false;
    if (startup && startup->IsString()) nonZero = Trel::parse_int64(startup->GetString()) != 0;
    else if (startup && startup->IsNumber()) nonZero = startup->GetDouble() != 0;
    s.startupType = nonZero ? 1 : 0;
  } else if (parsed == Trel::json::parse_error::too_deep) {
    Trel::log::warning("settings", "settings text nested too deeply; nothing applied");
  } else {
    Trel::log::warning("settings", "settings text is not a JSON object; nothing applied");
  }
  // A library inside the client folder is always in the list.
  const std::string clientLibrary = ClientLibrary();
  if (IsFolder(clientLibrary)) {
    if (!Contains(s.libraryFolders, clientLibrary)) s.libraryFolders.push_back(clientLibrary);
  } else {
    AddAppLibraryFolderLocked();
  }
  return parsed;
}

std::string UserSettingsManager::SetSettings(std::string_view text) {
  std::unique_lock lock(mutex_);
  const UserSettings before = settings_;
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
  if (listener) listener(upload, download);
  return ToJson();
}

int UserSettingsManager::SkipClientUpdate(const std::string& version) {
  Update([&](UserSettings& s) {
    s.behavior = 3;
    s.skip = version;
  });
  return 1;
}

// ---- password -------------------------------------------------------------

std::string UserSettingsManager::OpenPassword(const std::string& stored) {
  if (stored.empty() || !passwords_ || !passwords_->IsProtected(stored)) return stored;
  std::string clear;
  if (passwords_->Unprotect(stored, clear)) return clear;
  Trel::log::warning("settings", "the stored password cannot be opened; it is cleared");
  return {};
}

std::string UserSettingsManager::ProtectPassword(const std::string& clear) {
  if (clear.empty()) return {};
  std::string stored;
  if (passwords_ && passwords_->Protect(clear, stored)) return stored;
  // Never write the password in clear.
  Trel::log::warning("settings", "the password cannot be protected; it is not stored");
  return {};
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
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartArray();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    w.StartObject();
    Str(w, "path", folders[i]);
    Key(w, "freeSpace");
    w.Uint64(volumes_ ? volumes_->FreeBytes(folders[i]) / 1024 / 1024 : 0);
    Bool(w, "isDefault", static_cast<int>(i) == defaultIndex);
    w.EndObject();
  }
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

int UserSettingsManager::CheckLibraryFolder(std::string& path) {
  // Paths from the user interface may still use Windows separators.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) return kLibraryEmpty;
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == ':' || c == '/';
  });
  if (!plain) return kLibraryBadCharacter;
  if (path.find("Program Files") != std::string::npos) return kLibraryProgramFiles;
  if (path.size() <= 3) return kLibraryTooShort;
  // A relative path names no volume.
  if (path.front() != '/' || !volumes_ || !volumes_->HoldsLargeFiles(path)) return kLibraryWrongFileSystem;
  path = with_backslash(path);
  std::lock_guard lock(mutex_);
  return Contains(settings_.libraryFolders, path) ? kLibraryListed : kLibraryAdded;
}

int UserSettingsManager::AddLibraryFolder(const std::string& path) { return ListLibraryFolder(path, false); }

int UserSettingsManager::RestoreLibraryFolder(const std::string& path) { return ListLibraryFolder(path, true); }

int UserSettingsManager::ListLibraryFolder(const std::string& path, bool asDefault) {
  std::string folder = path;
  int result = CheckLibraryFolder(folder);
  if (result != kLibraryAdded) return result;
  std::unique_lock lock(mutex_);
  auto& folders = settings_.libraryFolders;
  if (Contains(folders, folder)) return kLibraryListed;
  if (asDefault) {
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
    if (settings_.libraryFolders.empty()) settings_.libraryFolders.push_back(DefaultLibraryFolderLocked());
  }
  const std::string clientLibrary = ClientLibrary();
  std::vector<std::string> result = Contains(settings_.libraryFolders, clientLibrary)
                                        ? std::vector<std::string>{clientLibrary}
                                        : settings_.libraryFolders;
  if (loaded) Commit(lock);
  return result;
}

void UserSettingsManager::AddAppLibraryFolderLocked() {
  const std::string appLibrary = places_.clientFolder + "RavoAppLibrary/";
  if (IsFolder(appLibrary) && !Contains(settings_.libraryFolders, appLibrary)) {
    settings_.libraryFolders.insert(settings_.libraryFolders.begin(), appLibrary);
  }
}

bool UserSettingsManager::ExeDirHasRavoLibrary() const { return IsFolder(ClientLibrary()); }

std::string UserSettingsManager::GetDefaultLibraryFolder() {
  std::lock_guard lock(mutex_);
  return DefaultLibraryFolderLocked();
}

std::string UserSettingsManager::DefaultLibraryFolderLocked() {
  // The user's first library in the file wins.
  bool ok = false;
  std::string text = ReadFile(SettingFile(), ok);
  if (ok) {
    rapidjson::Document doc;
    const bool parsed = Trel::json::parse(doc, text) == Trel::json::parse_error::none;
    const auto* download = parsed ? Trel::json::find(doc, "download") : nullptr;
    const auto* paths = download ? Trel::json::find(*download, "downloadPath") : nullptr;
    if (paths && paths->IsArray()) {
      for (const auto& element : paths->GetArray()) {
        std::string folder;
        if (element.IsString()) folder = element.GetString();
        else if (element.IsInt() || element.IsUint()) folder = Trel::json::to_string(element);
        if (!folder.empty()) return with_backslash(folder);
      }
    }
  }
  if (!volumes_) return {};
  // Else the roomiest volume fit for games other than the system one; the
  // system one when it is the only one (or no other has room).
  int counted = 0;
  std::uint64_t bestFree = 0;
  std::string bestRoot;
  for (const LibraryVolumes::Volume& v : volumes_->FixedVolumes()) {
    if (!v.holdsLargeFiles) continue;
    ++counted;
    if (!v.isSystem && v.freeBytes > bestFree) {
      bestFree = v.freeBytes;
      bestRoot = v.root;
    }
  }
  const std::string root = counted == 1 || bestRoot.empty() ? volumes_->SystemRoot() : bestRoot;
  if (root.empty()) return {};
  std::string folder = with_backslash(root) + "RavoLibrary/";
  if (!IsFolder(folder)) {
    std::error_code ec;
    fs::create_directory(folder, ec);
  }
  return folder;
}

std::string UserSettingsManager::GetDefaultTempDownloadPath() {
  std::lock_guard lock(mutex_);
  return DefaultTempDownloadPathLocked();
}

std::string UserSettingsManager::DefaultTempDownloadPathLocked() {
  std::string base = settings_.libraryFolders.empty() ? DefaultLibraryFolderLocked() : settings_.libraryFolders.front();
  if (base.empty()) return {};
  return (fs::path(base) / "download/").lexically_normal().string();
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

bool UserSettingsManager::Update(const std::function<void(UserSettings&)>& change) {
  std::unique_lock lock(mutex_);
  change(settings_);
  return Commit(lock);
}
