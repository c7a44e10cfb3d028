#pragma once
// The user's settings and game library folders, in memory and in
// `<user data folder>setting.json`.
//
// Every operation takes the object's one lock, so the local API thread, the
// start-up and window threads and the download and library components may use
// it at once. The file is replaced whole (temporary file, flush, rename): a
// crash in the middle of a save leaves the previous file.
//
// The manager holds the settings and their lock; its concerns are small units
// of their own: the file's form (settings_json), the library folders' rules
// (LibraryFolderPolicy), the stored password (SettingsPassword), the file
// (SettingsFile) and the bus calls (user_settings_handlers.cpp).

#include "core/library_folder_policy.h"
#include "core/library_volumes.h"
#include "core/settings_file.h"
#include "core/settings_password.h"
#include "core/user_settings.h"
#include "foundation/json.h"
#include "foundation/message_bus.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UserSettingsManager {
 public:
  struct Places {
    std::filesystem::path userDataFolder;  // holds setting.json
    std::string clientFolder;              // the program's folder, ending in "/"
  };

  // Result codes of AddLibraryFolder and RestoreLibraryFolder.
  enum LibraryResult : int {
    kLibraryEmpty = 0,
    kLibraryAdded = 1,
    kLibraryBadCharacter = 2,
    kLibraryProgramFiles = 3,
    kLibraryTooShort = 4,
    kLibraryListed = 5,
    kLibraryWrongFileSystem = 6,
  };

  // The process's settings: setting.json in the user data folder, libraries
  // on this machine's disks, the password in the user's secret box; its bus
  // calls registered on the process's bus.
  static UserSettingsManager& GetInstance();

  // Computes the default library folder once (which creates it when the disk
  // rule chose it); the file is first read by Init.
  UserSettingsManager(Places places, std::shared_ptr<LibraryVolumes> volumes,
                      std::shared_ptr<PasswordBox> passwords);
  UserSettingsManager(const UserSettingsManager&) = delete;
  UserSettingsManager& operator=(const UserSettingsManager&) = delete;

  // The bus calls kGetAppLibs, kAddAppLib, kRestoreAppLib, kGetSettings,
  // kSetSettings (which sends kSetSpeedLimit) and kSkipClientUpdate.
  void RegisterMessageHandlers(Trel::bus::ravo_bus& bus);

  // Start-up: loads setting.json, or writes the defaults when there is none.
  void Init();
  // Reads setting.json and applies it (then rewrites it); nothing when unreadable.
  void Load();
  // Writes setting.json; false when it could not be replaced.
  bool Save();

  // The settings as the user interface reads them (password in clear).
  std::string ToJson();
  // Applies a settings text (absent members leave their fields alone), then saves.
  void FromJson(std::string_view text);
  // A settings change from the user interface: apply, save, tell the
  // download engine the speed limits, answer with the settings. The empty
  // text when the change is refused (nested too deeply) or cannot be saved:
  // then the previous settings stay, in memory and on disk.
  std::string SetSettings(std::string_view text);
  // The skipped client version; behaviour "skip" (3). Returns 1.
  int SkipClientUpdate(const std::string& version);

  // [{"path":..,"freeSpace":<MiB>,"isDefault":..},...]
  std::string LibraryFoldersToJson();
  int AddLibraryFolder(const std::string& path);
  int RestoreLibraryFolder(const std::string& path);
  // The folders games go to: only `<client>RavoLibrary/` when it is listed.
  std::vector<std::string> GetLibraryFolders();
  std::string GetDefaultLibraryFolder();
  std::string GetDefaultTempDownloadPath();

  void SetAccount(const AccountRecord& account);
  // Clears account, language, region, window and basic choices; keeps
  // download, in-game, update and start-up values and the library list.
  void Reset();
  bool ExeDirHasRavoLibrary() const;

  UserSettings Get() const;
  // Changes fields under the lock, then saves; returns the save's result.
  bool Update(const std::function<void(UserSettings&)>& change);

  // Receives (uploadLimit, speedLimit) after each SetSettings.
  void SetSpeedLimitListener(std::function<void(int upload, int download)> listener);
  std::filesystem::path SettingFile() const { return file_.Path(); }
  // Tests only: see core::detail::replace_file.
  void SetBeforeReplaceHook(core::detail::before_replace_hook hook);

 private:
  // All *Locked members expect mutex_ held.
  // Applies what the text holds; tells whether it was JSON at all.
  Trel::json::parse_error FromJsonLocked(std::string_view text);
  bool LoadLocked();
  std::string ToJsonLocked(bool forFile);
  // Adds at the end, or as the new default at the front.
  int ListLibraryFolder(const std::string& path, bool asDefault);
  // Takes the file content under the lock, releases it and writes the file.
  bool Commit(std::unique_lock<std::mutex>& lock);
  // The default library folder as setting.json names it now, whoever wrote
  // it last (see LibraryFolderPolicy::DefaultLibraryFolder); empty when no
  // value of the settings depends on it (the user has a library and a
  // screenshot folder of their own).
  std::string FileDefaultLibraryLocked();
  // `<default library>RavoScreenShot/`, made when missing.
  static std::string DefaultScreenshotFolder(const std::string& defaultLibrary);

  const Places places_;
  SettingsFile file_;
  const LibraryFolderPolicy folders_;
  const SettingsPassword password_;

  // Never held while the file's own lock is taken.
  mutable std::mutex mutex_;
  UserSettings settings_;
  std::uint64_t generation_ = 0;  // of the last content taken for the file
  // The library setting.json named when it had this stamp.
  struct FileLibrary {
    SettingsFile::Stamp stamp;
    std::string library;
  };
  std::optional<FileLibrary> fileLibrary_;
  // The last reply of ToJson, the settings and the file's default library
  // it was made from: the user interface asks far more often than either
  // changes.
  struct Reply {
    UserSettings from;
    std::string fileDefault;
    std::string text;
  };
  std::optional<Reply> lastReply_;
  std::function<void(int, int)> speedLimitListener_;
};
