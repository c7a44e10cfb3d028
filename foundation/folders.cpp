/*
 * Works out the client's folders from the platform's known-folder replies and gives each folder
 * text a trailing "/". It also supplies the path text helpers. The data, user-data and cache
 * folders are created on every call through create_directories_w, which walks the "/" prefixes of
 * the path. safe_join and delete_folder turn down texts that climb with "..", and delete_folder
 * also refuses relative paths and the home, XDG and root folders. Failures come back as false or
 * empty text, and most are logged; nothing here throws.
 */
#include "foundation/folders.h"

#include "foundation/log.h"
#include "platform/known_folders.h"

#include <filesystem>

namespace Trel {
namespace fs = std::filesystem;

namespace {

// An empty platform reply stays "" instead of becoming "/", so a caller sees no folder rather than
// the root.
std::string folder_text(const fs::path& p) { return p.empty() ? std::string() : with_backslash(p.string()); }

// The result of create_directories_w is dropped, so the text comes back whether or not the folder
// could be made.
std::string created(std::string folder) {
  create_directories_w(folder);
  return folder;
}

bool ends_with_separator(std::string_view s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

}  // namespace

std::string get_data_folder() { return created(folder_text(platform::data_home()) + "Ravo/"); }
// Going through get_data_folder means each call creates both levels when they are missing.
std::string get_user_data_folder() { return created(get_data_folder() + "userdata/"); }
std::string get_cache_folder() { return created(get_data_folder() + "cache/"); }

std::string get_exe_folder() { return get_directory_part(platform::executable_path().string()); }

std::string get_desktop_folder() { return folder_text(platform::user_folder("DESKTOP")); }

std::string get_appdata_folder(int csidl) {
  // Tested before the mask because 256 is not a shell-folder number; 256 with the create flag
  // (0x8100) reaches the switch, masks to 256 and falls to the default case.
  if (csidl == kLocalLowFolder) return folder_text(platform::data_home()) + "LocalLow/";
  // Masking off the create flag lets, for example, 0x801C match kCsidlLocalAppData; nothing is
  // created here.
  switch (csidl & ~kCsidlFlagCreate) {
    case kCsidlDesktop:
    case kCsidlDesktopDirectory:
      return folder_text(platform::user_folder("DESKTOP"));
    case kCsidlPersonal:
    case kCsidlMyDocuments:
    case kCsidlCommonDocuments:
      return folder_text(platform::user_folder("DOCUMENTS"));
    case kCsidlMyMusic:
      return folder_text(platform::user_folder("MUSIC"));
    case kCsidlMyVideo:
      return folder_text(platform::user_folder("VIDEOS"));
    case kCsidlMyPictures:
      return folder_text(platform::user_folder("PICTURES"));
    case kCsidlAppData:
      return folder_text(platform::config_home());
    case kCsidlLocalAppData:
    case kCsidlCommonAppData:  // no machine-wide folder a user may write: the user's own
      return folder_text(platform::data_home());
    case kCsidlProfile:
      return folder_text(platform::home_folder());
    default:
      log::warning("folders", "no folder for shell-folder number {}", csidl);
      return {};
  }
}

std::string get_apps_folder(std::string_view folder) { return with_backslash(folder) + "apps/"; }
std::string get_update_folder(std::string_view folder) { return with_backslash(folder) + "update/"; }

std::string get_download_folder(std::string_view folder) {
  // Example: "a\\x" becomes "a/x", then "a/x/download/"; "a/../b" normalises to "b/download/".
  return with_backslash((fs::path(to_internal_path(folder)) / "download/").lexically_normal().string());
}

std::string with_backslash(std::string_view path) {
  std::string out(path);
  if (!out.empty() && !ends_with_separator(out)) out += '/';
  return out;
}

std::wstring with_backslash_w(std::wstring_view path) {
  std::wstring out(path);
  if (!out.empty() && out.back() != L'/' && out.back() != L'\\') out += L'/';
  return out;
}

std::string get_directory_part(std::string_view path) {
  auto slash = path.rfind('/');
  // Only "/" counts, so "a\\b.txt" gives "" unless it first goes through to_internal_path;
  // "a/b/c.txt" gives "a/b/".
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string to_internal_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::optional<std::string> safe_join(std::string_view folder, std::string_view relative) {
  std::string rel = to_internal_path(relative);
  // The ':' check catches drive forms such as "C:x", which a POSIX path does not treat as
  // absolute.
  if (rel.empty() || rel.front() == '/' || (rel.size() >= 2 && rel[1] == ':')) return std::nullopt;
  // Whole parts are compared, so "a/../b" is refused although it stays inside, while "a..b"
  // passes.
  for (const auto& part : fs::path(rel))
    if (part == "..") return std::nullopt;
  return with_backslash(folder) + rel;
}

bool ensure_directory(std::string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::path p(path);
  // An existing file gives false; no creation is tried.
  if (fs::exists(p, ec)) return fs::is_directory(p, ec);
  return fs::create_directory(p, ec) || fs::is_directory(p, ec);
}

bool create_directories(std::string_view path) {
  if (path.size() > kMaxCreatePath) {
    log::warning("folders", "path too long to create ({} characters)", path.size());
    return false;
  }
  bool ok = true;
  // The search starts at 1 so a leading "/" yields no empty prefix: "/a/b/c" creates "/a" and
  // "/a/b", and "/a/b/c/" creates "/a/b/c" as well. A failed prefix does not stop the walk.
  for (std::size_t pos = path.find('/', 1); pos != std::string_view::npos; pos = path.find('/', pos + 1)) {
    fs::path prefix(path.substr(0, pos));
    std::error_code ec;
    if (fs::is_directory(prefix, ec)) continue;
    if (!fs::create_directory(prefix, ec) && !fs::is_directory(prefix, ec)) ok = false;
  }
  if (!ok) log::warning("folders", "could not create every folder of {}", path);
  return ok;
}

bool create_directories_w(std::string_view path) {
  std::error_code ec;
  // An existing folder returns before the kMaxCreatePath limit is checked.
  if (!path.empty() && fs::is_directory(fs::path(path), ec)) return true;
  return create_directories(path);
}

bool delete_folder(std::string_view path) {
  fs::path target(path);
  if (path.empty() || !target.is_absolute()) {
    log::warning("folders", "refused to delete a relative folder \"{}\"", path);
    return false;
  }
  // Checked before lexically_normal, which would fold ".." away and hide the climb.
  for (const auto& part : target)
    if (part == "..") {
      log::warning("folders", "refused to delete {}: it climbs with \"..\"", path);
      return false;
    }
  target = target.lexically_normal();
  // A trailing separator leaves an empty file name, which would make the comparison below miss the
  // folder itself.
  if (!target.has_filename()) target = target.parent_path();  // "a/b/" -> "a/b"
  for (const fs::path& kept : {platform::home_folder(), platform::data_home(), platform::config_home(),
                               platform::cache_home(), fs::path("/")}) {
    if (kept.empty()) continue;
    fs::path k = kept.lexically_normal();
    if (!k.has_filename() && k != k.root_path()) k = k.parent_path();
    // Refused when the target is that folder or lies above it.
    auto rel = k.lexically_relative(target);
    // Example: target "/home" and kept "/home/u" give "u", so the delete is refused; target
    // "/home/u/x" gives "..", so it is allowed; the same folder gives ".".
    if (!rel.empty() && *rel.begin() != "..") {
      log::warning("folders", "refused to delete {}: it holds {}", target.string(), k.string());
      return false;
    }
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) log::warning("folders", "could not delete {}: {}", target.string(), ec.message());
  // symlink_status makes a link left behind count as still present; a path that never existed
  // gives true.
  return !fs::exists(fs::symlink_status(target, ec));
}

}  // namespace Trel
