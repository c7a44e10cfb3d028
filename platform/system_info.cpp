#include "platform/system_info.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

namespace platform {
namespace fs = std::filesystem;

namespace {

// The path itself or the closest parent that exists.
fs::path existing_part(fs::path p) {
  std::error_code ec;
  p = fs::absolute(p, ec).lexically_normal();
  while (!p.empty()) {
    if (fs::exists(p, ec)) return p;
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

const fs_kind* kind_of(const fs::path& path) {
  fs::path p = existing_part(path);
  struct statfs st {};
  if (p.empty() || ::statfs(p.c_str(), &st) != 0) return nullptr;
  for (const auto& k : kKinds)
    if (static_cast<unsigned long>(st.f_type) == k.magic) return &k;
  return nullptr;
}

}  // namespace

std::uint64_t physical_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::uint64_t> disk_free_bytes(const fs::path& path) {
  fs::path p = existing_part(path);
  struct statvfs st {};
  if (p.empty() || ::statvfs(p.c_str(), &st) != 0) return std::nullopt;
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
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace platform
