/*
 * Answers questions about files on disk: a volume's free space and file system, the newest write
 * time and total size of a folder tree, the names in one folder that pass a test or a regular
 * expression, and whether the files named in a folder's list have their listed sizes. Volume facts
 * come from the platform layer. Folder walks use std::filesystem with error codes, so a failure
 * stops or skips instead of throwing, and most functions answer 0, empty or false when they cannot
 * read.
 */
#include "foundation/files.h"

#include "foundation/folders.h"
#include "foundation/log.h"
#include "platform/system_info.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <regex>

namespace Trel {
namespace fs = std::filesystem;

// On failure free_bytes keeps the caller's value and false is returned.
bool get_disk_free_space(std::string_view path, std::uint64_t& free_bytes) {
  if (path.empty()) return false;
  auto free = platform::disk_free_bytes(fs::path(path));
  if (!free) return false;
  free_bytes = *free;
  return true;
}

// 0 stands both for a full disk and for a volume that could not be read.
std::uint64_t get_disk_free_space(std::string_view path) {
  std::uint64_t free = 0;
  return get_disk_free_space(path, free) ? free : 0;
}

std::string get_volume_file_system(std::string_view path) {
  return path.empty() ? std::string() : platform::file_system_name(fs::path(path));
}

bool is_ntfs(std::string_view path) { return !path.empty() && platform::holds_large_files(fs::path(path)); }

std::int64_t get_file_write_time(std::string_view path) {
  return platform::last_write_time(fs::path(path)).value_or(0);
}

// A path that is not a directory, or cannot be checked, gives its own write time. A directory
// gives the newest of its regular files at any depth, or 0 when it has none. An error stops the
// walk, and the newest time found so far is returned after a warning.
std::int64_t get_latest_write_time(std::string_view path) {
  std::error_code ec;
  fs::path root(path);
  if (!fs::is_directory(root, ec)) return get_file_write_time(path);
  std::int64_t newest = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) newest = std::max(newest, get_file_write_time(it->path().string()));
  }
  if (ec) log::warning("files", "could not read all of {}: {}", root.string(), ec.message());
  return newest;
}

// Adds the sizes of non-directory entries whose size can be read; one that cannot be sized is
// skipped without a warning, and a folder that cannot be opened gives 0.
std::uint64_t get_folder_size(std::string_view path) {
  std::error_code ec;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(fs::path(path), fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return 0;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_directory(size_ec)) continue;
    auto size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  if (ec) log::warning("files", "could not read all of {}: {}", std::string(path), ec.message());
  return total;
}

// Looks one level deep only, and an empty test keeps every name. An entry whose type cannot be
// read is not treated as a directory.
std::vector<std::string> for_each_in_folder(const name_test& test, std::string_view folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (!test || test(name)) names.push_back(std::move(name));
  }
  return names;
}

// regex_match must cover the whole name, so "a.*" keeps "a.txt" but not "ba.txt"; directory names
// are listed too. A bad pattern gives an empty list after a warning.
std::vector<std::string> list_matching_files(std::string_view folder, const std::string& regex) {
  std::vector<std::string> names;
  std::regex pattern;
  try {
    pattern = std::regex(regex, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    log::warning("files", "bad file pattern \"{}\"", regex);
    return names;
  }
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (std::regex_match(name, pattern)) names.push_back(std::move(name));
  }
  return names;
}

namespace {

// Always yields at least one field: "p,12,x" gives three, "p,12," gives p, 12 and an empty third,
// and an empty line gives a single empty field.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    auto comma = line.find(',', start);
    fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

}  // namespace

// Reads the list file h in the folder, one line per file: path, size and at least one more field.
// A malformed line or a path leading outside the folder ends the check with false. A missing file
// or a wrong size only adds a message, so true means the list was read to its end, even when
// messages were added.
bool verify_files(std::string_view folder, std::vector<std::string>& messages) {
  std::error_code ec;
  std::string dir = with_backslash(folder);
  fs::path list = fs::path(dir) / "h";
  if (folder.empty() || !fs::is_directory(fs::path(dir), ec) || !fs::exists(list, ec)) return false;
  std::ifstream in(list, std::ios::binary);
  if (!in || !fs::is_regular_file(list, ec)) {
    log::warning("files", "file list {} cannot be read", list.string());
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // lists made on Windows
    auto fields = split_fields(line);
    // An empty line has one field and ends the check here; when there are more than three fields,
    // the third must not be empty.
    if (fields.size() < 3 || (fields.size() > 3 && fields[2].empty())) return false;
    auto path = safe_join(dir, fields[0]);
    if (!path) {
      log::warning("files", "file list {} names a path outside its folder: {}", list.string(), fields[0]);
      return false;
    }
    std::uint64_t listed = 0;
    auto size_text = fields[1];
    // A size that does not begin with digits leaves has_size false, and then only whether the file
    // can be sized is checked.
    bool has_size = std::from_chars(size_text.data(), size_text.data() + size_text.size(), listed).ec == std::errc{};
    std::error_code file_ec;
    auto actual = fs::file_size(fs::path(*path), file_ec);
    if (file_ec || (has_size && actual != listed)) messages.push_back("file size error: " + *path);
  }
  if (in.bad()) {
    log::warning("files", "file list {} could not be read to its end", list.string());
    return false;
  }
  return true;
}

}  // namespace Trel
