#pragma once
// Where the client keeps its files, and the path text helpers every
// component uses.
//
// Paths are UTF-8 texts with "/" as separator; a folder text ends with "/".
// Paths that come from outside (check lists, manifests, the registry, the
// platform's replies) may carry "\" and are turned to "/" where they are read
// (to_internal_path), and relative ones are joined only through safe_join.

#include "foundation/text.h"

#include <optional>
#include <string>
#include <string_view>

namespace Trel {

// <local application data>/Ravo/ (XDG data home), created with its parents.
std::string get_data_folder();
// Data folder + "userdata/" (settings, local stores), created.
std::string get_user_data_folder();
// Data folder + "cache/" (client update packages, other caches), created.
std::string get_cache_folder();

// The running program's folder, ending with "/".
std::string get_exe_folder();
// The user's desktop folder, ending with "/".
std::string get_desktop_folder();

// Shell-folder numbers that games and the library ask for.
inline constexpr int kCsidlDesktop = 0x0000;
inline constexpr int kCsidlPersonal = 0x0005;
inline constexpr int kCsidlMyDocuments = 0x000C;
inline constexpr int kCsidlMyMusic = 0x000D;
inline constexpr int kCsidlMyVideo = 0x000E;
inline constexpr int kCsidlDesktopDirectory = 0x0010;
inline constexpr int kCsidlAppData = 0x001A;
inline constexpr int kCsidlLocalAppData = 0x001C;
inline constexpr int kCsidlCommonAppData = 0x0023;
inline constexpr int kCsidlMyPictures = 0x0027;
inline constexpr int kCsidlProfile = 0x0028;
inline constexpr int kCsidlCommonDocuments = 0x002E;
inline constexpr int kCsidlFlagCreate = 0x8000;
// Not a shell-folder number: the "LocalLow" folder of games.
inline constexpr int kLocalLowFolder = 256;

// That folder with a trailing "/"; "" for a number with no counterpart here.
// Roaming application data is the XDG config home, local application data
// the XDG data home, and "LocalLow" <data home>/LocalLow/.
std::string get_appdata_folder(int csidl);

// folder + "/" when missing + "apps/" (not created).
std::string get_apps_folder(std::string_view folder);
// folder + "/" when missing + "update/" (not created).
std::string get_update_folder(std::string_view folder);
// folder joined with "download/", lexically normalised, ending with "/".
std::string get_download_folder(std::string_view folder);

// "/" appended unless the text is empty or already ends with "/" or "\".
std::string with_backslash(std::string_view path);
std::wstring with_backslash_w(std::wstring_view path);
// The text up to and including its last "/"; "" when it has none.
std::string get_directory_part(std::string_view path);
// get_file_name is in foundation/text.h.
// Every "\" turned into "/".
std::string to_internal_path(std::string_view path);

// folder + relative, where relative comes from outside: "\" becomes "/", and
// nothing is returned when it is empty, absolute (also "C:..."), or has a ".."
// part, so the result always lies inside the folder.
std::optional<std::string> safe_join(std::string_view folder, std::string_view relative);

// False for ""; when the path exists, whether it is a folder; otherwise
// whether that one folder could be created.
bool ensure_directory(std::string_view path);

// Creates every prefix of the path that ends just before a "/", so the last
// part is created only when the path ends with "/". False when a folder could
// not be made or the path is longer than kMaxCreatePath.
inline constexpr std::size_t kMaxCreatePath = 511;
bool create_directories(std::string_view path);
// The same; nothing to do when the path already is a folder.
bool create_directories_w(std::string_view path);

// Deletes the folder and all it holds (links are removed, not followed).
// True when it is gone afterwards, also when it never existed. Refuses, with
// false, paths that are empty, relative, contain "..", or are the file-system
// root, the home folder, one of the user's XDG base folders, or a folder above
// any of them.
bool delete_folder(std::string_view path);

}  // namespace Trel
