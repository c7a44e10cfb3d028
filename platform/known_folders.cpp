/*
 * Resolves per-user folders from the environment on every call, falling back to paths under the
 * home folder. runtime_folder creates or checks a private folder for locks and sockets.
 * user_folder reads user-dirs.dirs before its built-in defaults.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

fs::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Unset or relative values give an empty path, which makes the caller use its fallback.
  if (v == nullptr || *v != '/') return {};
  return fs::path(v);
}

fs::path xdg_or(const char* name, const char* below_home) {
  fs::path p = absolute_env(name);
  if (!p.empty()) return p;
  fs::path home = home_folder();
  return home.empty() ? fs::path() : home / below_home;
}

// mkdir that leaves an existing folder alone, then checks it is a private
// folder of ours (not a link someone planted, not shared).
bool private_folder(const fs::path& p) {
  // lstat does not follow links, so a symbolic link fails the S_ISDIR test. The folder must belong
  // to the effective user, and group and other bits are removed.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

fs::path home_folder() {
  fs::path home = absolute_env("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return {};
}

fs::path data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
fs::path config_home() { return xdg_or("XDG_CONFIG_HOME", ".config"); }
fs::path cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }

fs::path temp_folder() {
  fs::path t = absolute_env("TMPDIR");
  return t.empty() ? fs::path("/tmp") : t;
}

fs::path runtime_folder() {
  fs::path base = absolute_env("XDG_RUNTIME_DIR");
  fs::path folder;
  struct stat st {};
  // With no usable XDG_RUNTIME_DIR, uid 1000 and TMPDIR unset, the folder is "/tmp/ravo-1000".
  if (!base.empty() && ::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    folder = base / "ravo";
  } else {
    folder = temp_folder() / ("ravo-" + std::to_string(::geteuid()));
  }
  return private_folder(folder) ? folder : fs::path();
}

fs::path user_folder(std::string_view key) {
  fs::path home = home_folder();
  // user-dirs.dirs lines look like: XDG_DESKTOP_DIR="$HOME/Desktop"
  std::ifstream in(config_home() / "user-dirs.dirs");
  std::string wanted = "XDG_" + std::string(key) + "_DIR=";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(wanted, 0) != 0) continue;
    std::string value = line.substr(wanted.size());
    // A value of "$HOME/Pictures" becomes the home folder plus "Pictures". A relative value, or
    // one naming another variable, is skipped, and later lines are tried.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
    if (value == "$HOME") return home;
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  static const std::pair<std::string_view, const char*> defaults[] = {
      {"DESKTOP", "Desktop"}, {"DOCUMENTS", "Documents"}, {"PICTURES", "Pictures"},
      {"MUSIC", "Music"},     {"VIDEOS", "Videos"},       {"DOWNLOAD", "Downloads"}};
  // An unknown key, or a home that cannot be found, falls through to the home folder itself, which
  // may be empty.
  for (const auto& [k, name] : defaults)
    if (k == key) return home / name;
  return home;
}

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace platform
