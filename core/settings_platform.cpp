/*
 * Implements the settings' disk and password interfaces on this platform. SystemLibraryVolumes
 * lists the writable local mounts and gives the system mount the home folder as its root.
 * SecretBoxPasswords seals a password with the secret box and stores it as the prefix followed by
 * lowercase hex; Unprotect reverses that.
 */
#include "core/settings_platform.h"

#include "foundation/files.h"
#include "foundation/folders.h"
#include "platform/known_folders.h"
#include "platform/system_info.h"

namespace {

constexpr std::string_view kProtectedPrefix = "enc1:";

std::string Home() { return Trel::with_backslash(platform::home_folder().string()); }

}  // namespace

std::vector<LibraryVolumes::Volume> SystemLibraryVolumes::FixedVolumes() {
  const std::string home = Home();
  // The system volume is the deepest mount that holds the home folder.
  std::string systemMount;
  std::vector<std::string> points;
  for (const std::string& point : platform::local_mount_points()) points.push_back(Trel::with_backslash(point));
  for (const std::string& point : points) {
    // The longest mount that prefixes the home folder wins, so a separate home mount is chosen
    // over the root mount. systemMount stays empty if no mount matches.
    if (home.starts_with(point) && point.size() > systemMount.size()) systemMount = point;
  }
  std::vector<Volume> volumes;
  for (const std::string& point : points) {
    const bool isSystem = point == systemMount;
    // The system mount is kept even when the user may not write to its mount point, because its
    // volume root becomes the home folder.
    if (!isSystem && !platform::user_may_write(point)) continue;
    const std::string root = isSystem ? home : point;
    volumes.push_back({root, isSystem, Trel::is_ntfs(root), Trel::get_disk_free_space(root)});
  }
  return volumes;
}

std::string SystemLibraryVolumes::SystemRoot() { return Home(); }

bool SystemLibraryVolumes::HoldsLargeFiles(const std::string& path) { return Trel::is_ntfs(path); }

std::uint64_t SystemLibraryVolumes::FreeBytes(const std::string& path) { return Trel::get_disk_free_space(path); }

bool SecretBoxPasswords::Protect(const std::string& clear, std::string& stored) {
  std::optional<std::string> sealed = box_.seal(clear);
  if (!sealed) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  stored.assign(kProtectedPrefix);
  for (unsigned char c : *sealed) {
    // High nibble first, in lowercase: a byte 0xA7 becomes "a7".
    stored.push_back(kHex[c >> 4]);
    stored.push_back(kHex[c & 15]);
  }
  return true;
}

bool SecretBoxPasswords::IsProtected(const std::string& stored) { return stored.starts_with(kProtectedPrefix); }

bool SecretBoxPasswords::Unprotect(const std::string& stored, std::string& clear) {
  std::string_view hex = std::string_view(stored).substr(kProtectedPrefix.size());
  // Called only after IsProtected. An odd length or any character outside 0-9 and a-f fails, so
  // uppercase hex is rejected.
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string sealed;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = nibble(hex[i]), low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    sealed.push_back(static_cast<char>(high * 16 + low));
  }
  std::optional<std::string> opened = box_.open(sealed);
  if (!opened) return false;
  clear = std::move(*opened);
  return true;
}
