/*
 * Answers questions about the machine and the file systems that paths sit on: mounted device
 * folders, free space, file-system kind, memory size and modification times. Path queries go
 * through existing_part first, so a folder that does not exist yet reports on the nearest existing
 * parent, the place it would be created. File-system kinds come from matching statfs's f_type
 * against a fixed table.
 */
#include "platform/system_info.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace platform {
namespace fs = std::filesystem;

namespace {

// The path itself or the closest parent that exists.
fs::path existing_part(fs::path p) {
  std::error_code ec;
  // Relative paths are made absolute first; if that fails, the empty path skips the loop and
  // nothing is returned.
  p = fs::absolute(p, ec).lexically_normal();
  while (!p.empty()) {
    if (fs::exists(p, ec)) return p;
    // The root is its own parent, which ends the walk; a path with no existing part gives an empty
    // path.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return {};
}

struct fs_kind {
  unsigned long magic;
  const char* name;
  bool large_files;
};
// f_type values from statfs(2).
constexpr fs_kind kKinds[] = {
    {0xEF53, "ext4", true},         {0x58465342, "xfs", true},    {0x9123683E, "btrfs", true},
    {0x01021994, "tmpfs", true},    {0x4d44, "vfat", false},      {0x5346544e, "ntfs", true},
    {0x65735546, "fuseblk", true},  {0x2011BAB0, "exfat", true},  {0x6969, "nfs", true},
    {0x794c7630, "overlay", true},  {0xFF534D42, "cifs", true},   {0xCA451A4E, "bcachefs", true},
    {0x2FC12FC1, "zfs", true},      {0x3153464a, "jfs", true},    {0x52654973, "reiserfs", true},
    {0x01021997, "v9fs", true},     {0x73717368, "squashfs", true},
};

// A type missing from the table gives nullptr, which reads as an empty name and as not holding
// large files.
const fs_kind* kind_of(const fs::path& path) {
  fs::path p = existing_part(path);
  struct statfs st {};
  if (p.empty() || ::statfs(p.c_str(), &st) != 0) return nullptr;
  for (const auto& k : kKinds)
    if (static_cast<unsigned long>(st.f_type) == k.magic) return &k;
  return nullptr;
}

// "\040" and the like stand for blanks and other bytes in a mounts table.
std::string decode_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash with three octal digits, the first 0-3, is decoded, keeping the value
    // within a byte: "\040" is 4*8+0 = 32, a blank. Any other backslash is copied as is.
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> local_mount_points(std::string_view mounts_table) {
  std::vector<std::string> points;
  std::set<std::string> seen;
  std::istringstream lines{std::string(mounts_table)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string device, point;
    // Lines whose source does not start with /dev/ are dropped, as are lines with fewer than two
    // fields.
    if (!(fields >> device >> point) || !device.starts_with("/dev/")) continue;
    std::string folder = decode_mount_field(point);
    // A folder mounted more than once is listed once, at its first position.
    if (seen.insert(folder).second) points.push_back(std::move(folder));
  }
  return points;
}

std::vector<std::string> local_mount_points() {
  std::ifstream in("/proc/self/mounts");
  return local_mount_points(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

bool user_may_write(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

std::uint64_t physical_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts in units of mem_unit bytes; a failing sysinfo gives 0.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& path) {
  fs::path p = existing_part(path);
  struct statvfs st {};
  if (p.empty() || ::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks free to unprivileged users, multiplied by the fragment size.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string file_system_name(const fs::path& path) {
  const fs_kind* k = kind_of(path);
  return k ? k->name : "";
}

bool holds_large_files(const fs::path& path) {
  const fs_kind* k = kind_of(path);
  return k != nullptr && k->large_files;
}

std::optional<std::int64_t> last_write_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Whole seconds only; stat follows a symbolic link to its target.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace platform
