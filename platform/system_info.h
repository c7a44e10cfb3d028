#pragma once
// Memory, disk space and file-system facts that Windows callers ask for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Installed memory in bytes (MemTotal); 0 when unknown.
std::uint64_t physical_memory_bytes();

// Bytes available to this user on the file system holding `path`, or its
// nearest existing parent (a folder about to be created counts); nothing when
// none can be queried.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);

// The file system's name for `path` (or its nearest existing parent):
// "ext4", "xfs", "btrfs", "tmpfs", "vfat", "ntfs", ...; "" when unknown.
std::string file_system_name(const std::filesystem::path& path);

// Whether that file system stores files of 4 GiB and more (what the callers
// of the NTFS check need to know before a large install); false when unknown.
bool holds_large_files(const std::filesystem::path& path);

// Mount points of block devices ("/dev/...") in a mounts table in the form of
// /proc/self/mounts: octal escapes decoded, each point once, in table order.
std::vector<std::string> local_mount_points(std::string_view mounts_table);
// The same of this system's mounts.
std::vector<std::string> local_mount_points();

// Whether this user may create files in the folder.
bool user_may_write(const std::filesystem::path& folder);

// Last-write time in Unix seconds; nothing when the path cannot be read.
std::optional<std::int64_t> last_write_time(const std::filesystem::path& path);

}  // namespace platform
