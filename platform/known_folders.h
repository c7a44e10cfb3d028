#pragma once
// The current user's folders, in place of the Windows shell folders.
//
// Every call reads the environment again (HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR, TMPDIR), so a test can
// point them at a temporary tree. Relative values in the XDG variables are
// ignored, as the XDG base-directory rules say.

#include <filesystem>
#include <string_view>

namespace platform {

// $HOME, else the password database's home folder; empty when neither is known.
std::filesystem::path home_folder();
// Local application data: $XDG_DATA_HOME, default ~/.local/share.
std::filesystem::path data_home();
// Roaming application data and settings: $XDG_CONFIG_HOME, default ~/.config.
std::filesystem::path config_home();
// $XDG_CACHE_HOME, default ~/.cache.
std::filesystem::path cache_home();
// $TMPDIR, default /tmp.
std::filesystem::path temp_folder();

// A folder for this program's sockets and lock files that only the current
// user can open: $XDG_RUNTIME_DIR/ravo, else <temp>/ravo-<uid>. Created mode
// 0700 when missing; refused (empty result) when it exists but is not ours,
// is a symbolic link, or cannot be made private.
std::filesystem::path runtime_folder();

// An XDG user folder by its key in user-dirs.dirs ("DESKTOP", "DOCUMENTS",
// "PICTURES", "MUSIC", "VIDEOS", "DOWNLOAD"); the usual English name under
// the home folder when the file does not name it.
std::filesystem::path user_folder(std::string_view key);

// The running program's file (/proc/self/exe); empty when unreadable.
std::filesystem::path executable_path();

}  // namespace platform
