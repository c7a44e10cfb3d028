#pragma once
// The rules of the game library folders kept in the settings: which folder a
// user may add, the default one, the client folder's own libraries and how
// the list is stored. It holds no list itself: the settings manager passes
// its list under its lock.

#include "core/library_volumes.h"
#include "core/settings_file.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class LibraryFolderPolicy {
 public:
  // Result codes of a folder check (UserSettingsManager::LibraryResult).
  enum Check : int { kEmpty = 0, kFits = 1, kBadCharacter = 2, kProgramFiles = 3, kTooShort = 4, kWrongFileSystem = 6 };

  // `settings` is read for the user's first library; `clientFolder` ends in "/".
  LibraryFolderPolicy(std::string clientFolder, const SettingsFile& settings, std::shared_ptr<LibraryVolumes> volumes)
      : clientFolder_(std::move(clientFolder)), settings_(settings), volumes_(std::move(volumes)) {}

  // `<client>RavoLibrary/`: when it exists it is the only library games go to, and it is never stored.
  std::string ClientLibrary() const { return clientFolder_ + "RavoLibrary/"; }
  bool ClientLibraryExists() const;

  // Whether a folder the user names may be a library; `path` becomes its
  // stored form (forward slashes, a trailing "/") once it fits.
  int CheckNew(std::string& path) const;
  // The first library stored in setting.json, else the roomiest volume fit
  // for games other than the system one (the system one when it is the only
  // one), with "RavoLibrary/" created in it; empty when there is none.
  std::string DefaultLibraryFolder() const;
  // The first library a settings text names ("download", "downloadPath"):
  // a text as it is, a 32-bit integer in decimal; nothing when none is named.
  static std::optional<std::string> LibraryNamedIn(const std::string& settingsText);
  // The roomiest volume's "RavoLibrary/" as above, made when missing.
  std::string VolumeLibraryFolder() const;
  // "download/" in the first library (or the default one).
  std::string DefaultTempDownloadPath(const std::vector<std::string>& folders) const;

  // The stored "downloadPath" entries that are kept: full paths, each once,
  // created when missing (dropped, with a warning, when that fails).
  std::vector<std::string> KeptFolders(const std::vector<std::string>& stored) const;
  // After reading: the client folder's library joins the list when it exists;
  // else `<client>RavoAppLibrary/`, when it exists, goes first.
  void AddClientLibraries(std::vector<std::string>& folders) const;
  void AddAppLibrary(std::vector<std::string>& folders) const;
  // What "downloadPath" stores: the list without the client folder's
  // library, or the default library for an empty list.
  std::vector<std::string> StoredFolders(const std::vector<std::string>& folders) const;
  // The folders games go to: only the client folder's library when it is listed.
  std::vector<std::string> GameFolders(const std::vector<std::string>& folders) const;
  // [{"path":..,"freeSpace":<MiB>,"isDefault":..},...]
  std::string ToJson(const std::vector<std::string>& folders, int defaultIndex) const;

 private:
  const std::string clientFolder_;
  const SettingsFile& settings_;
  const std::shared_ptr<LibraryVolumes> volumes_;
};
