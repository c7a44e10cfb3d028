#pragma once
// File facts and folder walks: disk space, file-system kind, write times,
// sizes, listings and the check of an install folder against its file list.
//
// None of these raises: a folder that cannot be read gives an empty or
// partial result, and the failure is logged.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Trel {

// Free bytes available to this user on the file system that holds the path
// (or the nearest existing folder above it). False when it cannot be told.
bool get_disk_free_space(std::string_view path, std::uint64_t& free_bytes);
// The same as a number; 0 when it cannot be told.
std::uint64_t get_disk_free_space(std::string_view path);

// The file system's name ("ext4", "xfs", "vfat", ...); "" when unknown.
std::string get_volume_file_system(std::string_view path);
// Whether the path's file system takes the large files of a game install
// (files of 4 GiB and more): true for NTFS-like file systems, false for FAT
// and for unknown ones.
bool is_ntfs(std::string_view path);

// Last-write time in Unix seconds; 0 when the path cannot be read.
std::int64_t get_file_write_time(std::string_view path);
// For a folder, the newest last-write time of the regular files anywhere
// below it (0 when none); for anything else get_file_write_time.
std::int64_t get_latest_write_time(std::string_view path);
inline std::int64_t get_newest_write_time(std::string_view path) { return get_latest_write_time(path); }

// Total bytes of the files anywhere below the folder; 0 when it does not exist.
std::uint64_t get_folder_size(std::string_view path);

using name_test = std::function<bool(const std::string& name)>;
// Names of the folder's entries that are not folders and pass the test.
std::vector<std::string> for_each_in_folder(const name_test& test, std::string_view folder);
inline std::vector<std::string> for_each_in_folder(std::string_view folder, const name_test& test) {
  return for_each_in_folder(test, folder);
}
// Names of all entries, files and folders, whose whole name matches the
// ECMAScript regular expression; empty for a bad expression.
std::vector<std::string> list_matching_files(std::string_view folder, const std::string& regex);

// Checks the folder's files against its file list "h" (lines
// "relative path,size,digest"). Appends "file size error: <full path>" for
// each listed file that is missing or whose size differs. Returns false when
// the folder or the list is missing or unreadable, or at the first line that
// is not a file entry (a line with too few fields, or a path that is absolute
// or climbs out of the folder); messages found up to then stay.
bool verify_files(std::string_view folder, std::vector<std::string>& messages);

}  // namespace Trel
