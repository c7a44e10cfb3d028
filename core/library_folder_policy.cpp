/*
 * Applies the library folder rules to plain folder lists passed in by the caller. It checks a
 * folder the user names, finds the default library from the settings text or from the volumes, and
 * gives the forms the list takes when read, stored and shown. Folder checks use std::filesystem
 * with error codes, so a missing or unreadable path counts as no folder instead of throwing. All
 * volume facts come from the LibraryVolumes object; without one, volume-based answers are empty or
 * zero and a named folder never fits.
 */
#include "core/library_folder_policy.h"

#include "foundation/folders.h"
#include "foundation/json.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using Trel::with_backslash;

namespace {

// An empty path is ruled out before the file system is asked; a failing query fills ec and gives
// false instead of throwing.
bool IsFolder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool LibraryFolderPolicy::ClientLibraryExists() const { return IsFolder(ClientLibrary()); }

// The checks run in order and the first that fails gives the code. The path is rewritten to
// forward slashes even when it fails, and is put in stored form only on kFits. For example,
// "D:\Games" becomes "D:/Games", passes the character and length checks, then gets
// kWrongFileSystem because it does not start with "/".
int LibraryFolderPolicy::CheckNew(std::string& path) const {
  // Paths from the user interface may still use Windows separators.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) return kEmpty;
  // Only ASCII letters, digits, space, colon and slash pass; a dot, a hyphen or any non-ASCII byte
  // gives kBadCharacter.
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == ':' || c == '/';
  });
  if (!plain) return kBadCharacter;
  if (path.find("Program Files") != std::string::npos) return kProgramFiles;
  // This runs after the character test, so "/" or "/ab" (three characters or fewer) fails here.
  if (path.size() <= 3) return kTooShort;
  // A relative path names no volume.
  if (path.front() != '/' || !volumes_ || !volumes_->HoldsLargeFiles(path)) return kWrongFileSystem;
  path = with_backslash(path);
  return kFits;
}

std::string LibraryFolderPolicy::DefaultLibraryFolder() const {
  // The user's first library in the file wins.
  if (const auto text = settings_.Read())
    if (auto named = LibraryNamedIn(*text)) return *named;
  return VolumeLibraryFolder();
}

// A parse failure, a missing "download" object or "downloadPath" key, or a value that is not an
// array each give nullopt. Within the array the first non-empty entry wins, so empty strings and
// entries that are neither strings nor integers are skipped.
std::optional<std::string> LibraryFolderPolicy::LibraryNamedIn(const std::string& settingsText) {
  rapidjson::Document doc;
  const bool parsed = Trel::json::parse(doc, settingsText) == Trel::json::parse_error::none;
  const auto* download = parsed ? Trel::json::find(doc, "download") : nullptr;
  const auto* paths = download ? Trel::json::find(*download, "downloadPath") : nullptr;
  if (!paths || !paths->IsArray()) return std::nullopt;
  for (const auto& element : paths->GetArray()) {
    std::string folder;
    if (element.IsString()) folder = element.GetString();
    else if (element.IsInt() || element.IsUint()) folder = Trel::json::to_string(element);
    if (!folder.empty()) return with_backslash(folder);
  }
  return std::nullopt;
}

// Only volumes fit for large files are counted. For example, take a fit system volume plus fit
// data volumes with 200 and 80 GB free: counted is 3 and bestRoot is the 200 GB volume's root.
// When the system volume is the only fit one, counted is 1 and bestRoot is empty, so SystemRoot is
// used.
std::string LibraryFolderPolicy::VolumeLibraryFolder() const {
  if (!volumes_) return {};
  // Else the roomiest volume fit for games other than the system one; the
  // system one when it is the only one (or no other has room).
  int counted = 0;
  std::uint64_t bestFree = 0;
  std::string bestRoot;
  for (const LibraryVolumes::Volume& v : volumes_->FixedVolumes()) {
    if (!v.holdsLargeFiles) continue;
    ++counted;
    // The system volume is counted but never chosen here. Because the test is a strict >, a tie
    // keeps the earlier volume in list order, and a volume with 0 free bytes is never picked.
    if (!v.isSystem && v.freeBytes > bestFree) {
      bestFree = v.freeBytes;
      bestRoot = v.root;
    }
  }
  const std::string root = counted == 1 || bestRoot.empty() ? volumes_->SystemRoot() : bestRoot;
  if (root.empty()) return {};
  std::string folder = with_backslash(root) + "RavoLibrary/";
  // A failed creation is ignored: the folder path is returned whether or not it exists now.
  if (!IsFolder(folder)) {
    std::error_code ec;
    fs::create_directory(folder, ec);
  }
  return folder;
}

// An empty base (no stored library and no usable volume) gives an empty result, not a relative
// "download/".
std::string LibraryFolderPolicy::DefaultTempDownloadPath(const std::vector<std::string>& folders) const {
  std::string base = folders.empty() ? DefaultLibraryFolder() : folders.front();
  if (base.empty()) return {};
  return (fs::path(base) / "download/").lexically_normal().string();
}

// Duplicates are compared after with_backslash, so entries equal in that form count once and the
// first one keeps its place. Each full path is created along with its parents before the existence
// test.
std::vector<std::string> LibraryFolderPolicy::KeptFolders(const std::vector<std::string>& stored) const {
  std::vector<std::string> kept;
  for (const std::string& entry : stored) {
    std::string folder = with_backslash(entry);
    if (folder.empty() || Contains(kept, folder)) continue;
    if (folder.front() != '/') {
      Trel::log::warning("settings", "library folder {} is not a full path; dropped", folder);
      continue;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (IsFolder(folder)) {
      kept.push_back(folder);
    } else {
      Trel::log::warning("settings", "library folder {} cannot be created; dropped", folder);
    }
  }
  return kept;
}

// The client library goes at the end of the list. Only when it does not exist is the app library
// looked at, and that one is inserted at the front.
void LibraryFolderPolicy::AddClientLibraries(std::vector<std::string>& folders) const {
  const std::string clientLibrary = ClientLibrary();
  if (IsFolder(clientLibrary)) {
    if (!Contains(folders, clientLibrary)) folders.push_back(clientLibrary);
  } else {
    AddAppLibrary(folders);
  }
}

void LibraryFolderPolicy::AddAppLibrary(std::vector<std::string>& folders) const {
  const std::string appLibrary = clientFolder_ + "RavoAppLibrary/";
  if (IsFolder(appLibrary) && !Contains(folders, appLibrary)) folders.insert(folders.begin(), appLibrary);
}

// An empty list is stored as the single default library, which is itself an empty string when no
// volume can be found.
std::vector<std::string> LibraryFolderPolicy::StoredFolders(const std::vector<std::string>& folders) const {
  if (folders.empty()) return {DefaultLibraryFolder()};
  std::vector<std::string> stored;
  const std::string clientLibrary = ClientLibrary();
  std::copy_if(folders.begin(), folders.end(), std::back_inserter(stored),
               [&](const std::string& f) { return f != clientLibrary; });
  return stored;
}

// Once the client library is listed, every other folder is left out for games; otherwise the list
// comes back unchanged.
std::vector<std::string> LibraryFolderPolicy::GameFolders(const std::vector<std::string>& folders) const {
  const std::string clientLibrary = ClientLibrary();
  return Contains(folders, clientLibrary) ? std::vector<std::string>{clientLibrary} : folders;
}

// Free space is whole MiB with the remainder dropped: 1,610,612,736 bytes gives 1536. A
// defaultIndex of -1 or one past the end marks no entry as default.
std::string LibraryFolderPolicy::ToJson(const std::vector<std::string>& folders, int defaultIndex) const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartArray();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    w.StartObject();
    w.Key("path");
    w.String(folders[i].data(), static_cast<rapidjson::SizeType>(folders[i].size()));
    w.Key("freeSpace");
    w.Uint64(volumes_ ? volumes_->FreeBytes(folders[i]) / 1024 / 1024 : 0);
    w.Key("isDefault");
    w.Bool(static_cast<int>(i) == defaultIndex);
    w.EndObject();
  }
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}
