#pragma once
// Memory, disk space and file-system facts that Windows callers ask for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

// Last-write time in Unix seconds; nothing when the path cannot be read.
std::optional<std::int64_t> last_write_time(const std::filesystem::path& path);

}  // namespace platform
