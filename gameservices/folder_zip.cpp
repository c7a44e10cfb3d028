#include "gameservices/folder_zip.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "foundation/scope_guard.h"
#include "platform/memory.h"

namespace fs = std::filesystem;

namespace FolderZip {
namespace {

// Data moves in blocks of this size: large enough that the system calls and
// the library's per-call work stay small beside the (de)compression, small
// enough that memory stays flat whatever the save's size.
constexpr std::size_t kBlock = 64 * 1024;

// One block per thread, reused by every entry.
char* block_buffer() {
  static thread_local std::vector<char> buffer(kBlock);
  return buffer.data();
}
// Entry names are read into a buffer of this size; longer names are refused
// rather than cut, since a cut name could land on another file.
constexpr uLong kNameBuffer = 260;

constexpr uLong kAttrReadOnly = 0x01;
constexpr uLong kAttrDirectory = 0x10;
constexpr uLong kAttrArchive = 0x20;
constexpr int kUtf8NameFlag = 0x0800;

tm_zip to_zip_time(time_t t) {
  struct tm local{};
  localtime_r(&t, &local);
  tm_zip z{};
  z.tm_sec = static_cast<uInt>(local.tm_sec);
  z.tm_min = static_cast<uInt>(local.tm_min);
  z.tm_hour = static_cast<uInt>(local.tm_hour);
  z.tm_mday = static_cast<uInt>(local.tm_mday);
  z.tm_mon = static_cast<uInt>(local.tm_mon);
  z.tm_year = static_cast<uInt>(local.tm_year + 1900);
  return z;
}

time_t from_dos_time(uLong dos) {
  struct tm local{};
  local.tm_sec = static_cast<int>((dos & 0x1f) * 2);
  local.tm_min = static_cast<int>((dos >> 5) & 0x3f);
  local.tm_hour = static_cast<int>((dos >> 11) & 0x1f);
  local.tm_mday = static_cast<int>((dos >> 16) & 0x1f);
  local.tm_mon = static_cast<int>(((dos >> 21) & 0x0f)) - 1;
  local.tm_year = static_cast<int>(((dos >> 25) & 0x7f) + 80);
  local.tm_isdst = -1;
  return mktime(&local);
}

bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits an entry name on both separators; false when the name may not be
// written under a destination (absolute, a drive, a ".." component).
bool split_entry_name(const std::string& name, std::vector<std::string>& parts, bool& is_folder) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.find(':') != std::string::npos) return false;  // "C:x", and no stream names either
  if (name.find('\0') != std::string::npos) return false;
  parts.clear();
  std::string part;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (part == "..") return false;
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (part == "..") return false;
  is_folder = part.empty();
  if (!part.empty() && part != ".") parts.push_back(part);
  if (!is_folder && (parts.empty() || part == ".")) return false;
  return !parts.empty() || is_folder;
}

// Creates one folder level, refusing to pass through a link.
bool ensure_folder(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Only the 22-byte end record, saying zero entries and no comment.
bool is_empty_archive(const std::string& path) {
  std::error_code ec;
  if (fs::file_size(path, ec) != 22 || ec) return false;
  char record[22] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, record, sizeof record);
  ::close(fd);
  static const char kEmpty[22] = {'P', 'K', 5, 6};
  return n == 22 && std::equal(record, record + 22, kEmpty);
}

// Every entry makes and frees its own deflate state (a quarter of a MiB at
// level 9). With glibc's default trim threshold each free hands the top of
// the heap back to the kernel and the next entry takes it again: seven times
// the work of the compression itself on a folder of small saves. Keeping a
// little freed heap ends that.
void keep_freed_heap() {
  static std::once_flag once;
  std::call_once(once, [] { platform::keep_freed_heap(32u << 20); });
}

// Writes out what is cached for the file system that holds the folder (not
// every file system of the machine, as sync would).
void flush_file_system(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// A restore stages the archive in a hidden sibling of the save folder,
// "." + name + ".restore" + the six characters mkdtemp picks, and holds an
// exclusive flock on it for as long as it runs. The kernel drops the lock
// when the process ends however it ends, so an unlocked staging folder is
// one whose restore was killed (a kill skips every clean-up of ours).
constexpr std::string_view kStagingMark = ".restore";
constexpr std::size_t kStagingSuffix = 6;  // the "XXXXXX" of mkdtemp

std::string staging_prefix(const std::string& name) { return "." + name + std::string(kStagingMark); }

bool is_staging_of(const std::string& entry, const std::string& name) {
  const std::string prefix = staging_prefix(name);
  if (entry.size() != prefix.size() + kStagingSuffix || entry.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Opens the folder and takes its lock without waiting; -1 when it is not a
// folder (a link is not followed), when another run holds the lock, or when
// the name no longer names the folder that was locked (swept and made anew
// meanwhile).
int lock_staging(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat held{}, named{};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::lstat(folder.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes what killed restores of this save folder left beside it: only
// folders named exactly as ours, directly in the parent, with no live
// restore holding them.
void sweep_stale_staging(const fs::path& parent, const std::string& name) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_staging_of(it->path().filename().string(), name)) found.push_back(it->path());
  }
  for (const fs::path& stale : found) {
    const int fd = lock_staging(stale);
    if (fd < 0) continue;
    std::error_code removed;
    fs::remove_all(stale, removed);
    ::close(fd);
    if (removed) {
      Trel::log::warning("zip", "a killed restore's copy {} stays: {}", stale.string(), removed.message());
    } else {
      Trel::log::info("zip", "removed {}, left by a restore that did not finish", stale.string());
    }
  }
}

// Makes a staging folder beside the save and locks it; the lock is in
// `lock_fd`. A sweep by another restore can take a folder between its
// creation and its lock: a fresh one is made then.
std::optional<fs::path> make_staging(const fs::path& parent, const std::string& name, int& lock_fd) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (parent / (staging_prefix(name) + std::string(kStagingSuffix, 'X'))).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    lock_fd = lock_staging(pattern);
    if (lock_fd >= 0) return fs::path(pattern);
    ::rmdir(pattern.c_str());  // still empty, unless another sweep has it
  }
  return std::nullopt;
}

}  // namespace

bool AddEntry(zipFile archive, const std::string& entry_name, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return true;  // links, pipes, devices: not stored

  int fd = -1;
  if (!folder) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
  }
  auto close_fd = Trel::scope_guard([&] {
    if (fd >= 0) ::close(fd);
  });

  zip_fileinfo info{};
  info.tmz_date = to_zip_time(st.st_mtime);
  info.internal_fa = 0;
  info.external_fa = folder ? kAttrDirectory : kAttrArchive;
  if (::access(path.c_str(), W_OK) != 0) info.external_fa |= kAttrReadOnly;
  // Names are UTF-8 on this system; saying so keeps non-ASCII names intact
  // for every reader.
  const uLong flags = is_ascii(entry_name) ? 0 : kUtf8NameFlag;
  const int zip64 = (!folder && static_cast<std::uint64_t>(st.st_size) >= 0xffffffffULL) ? 1 : 0;
  if (zipOpenNewFileInZip4_64(archive, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, 9, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                              /*versionMadeBy=*/0, flags, zip64) != ZIP_OK) {
    return false;
  }
  bool ok = true;
  if (!folder) {
    char* buffer = block_buffer();
    for (;;) {
      const ssize_t n = ::read(fd, buffer, kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;  // also a file that shrank while being read
      if (zipWriteInFileInZip(archive, buffer, static_cast<unsigned>(n)) != ZIP_OK) {
        ok = false;
        break;
      }
    }
  }
  if (zipCloseFileInZip(archive) != ZIP_OK) ok = false;
  return ok;
}

bool AddFolder(zipFile archive, const std::string& prefix, const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (name.empty()) return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string folder_entry = prefix + name + "/";
  if (!AddEntry(archive, folder_entry, path)) return false;

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return false;
  std::sort(names.begin(), names.end());  // reproducible archives
  for (const auto& child : names) {
    const std::string child_path = path + "/" + child;
    struct stat cst{};
    if (::lstat(child_path.c_str(), &cst) != 0) return false;
    const bool ok = S_ISDIR(cst.st_mode) ? AddFolder(archive, folder_entry, child_path)
                                         : AddEntry(archive, folder_entry + child, child_path);
    if (!ok) return false;
  }
  return true;
}

bool ZipFolder(const std::string& source_folder, const std::string& archive_path) {
  keep_freed_heap();
  const std::string temp = archive_path + ".part";
  zipFile archive = zipOpen64(temp.c_str(), APPEND_STATUS_CREATE);
  if (archive == nullptr) return false;
  bool ok = AddFolder(archive, "", source_folder);
  if (zipClose(archive, nullptr) != ZIP_OK) ok = false;
  std::error_code ec;
  if (ok) {
    fs::rename(temp, archive_path, ec);
    if (!ec) return true;
    Trel::log::error("zip", "cannot move the archive to {}: {}", archive_path, ec.message());
  }
  fs::remove(temp, ec);
  return false;
}

bool ExtractEntry(unzFile archive, const std::string& destination, const std::string& required_top) {
  unz_file_info64 info{};
  char raw_name[kNameBuffer] = {};
  if (unzGetCurrentFileInfo64(archive, &info, raw_name, sizeof raw_name, nullptr, 0, nullptr, 0) !=
      UNZ_OK) {
    return false;
  }
  if (info.size_filename >= kNameBuffer) return false;
  const std::string name(raw_name, info.size_filename);
  std::vector<std::string> parts;
  bool is_folder = false;
  if (!split_entry_name(name, parts, is_folder)) return false;
  if (!required_top.empty() && (parts.empty() || parts.front() != required_top)) return false;

  std::string target = destination;
  if (target.empty() || target.back() != '/') target += '/';
  const std::size_t folders = is_folder ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    target += parts[i];
    if (!ensure_folder(target)) return false;
    target += '/';
  }
  if (is_folder) return true;
  target += parts.back();

  if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0;
  char* buffer = block_buffer();
  while (ok) {
    const int n = unzReadCurrentFile(archive, buffer, static_cast<unsigned>(kBlock));
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
  }
  // A CRC-32 mismatch shows only here: corrupt data must not pass as good.
  if (unzCloseCurrentFile(archive) != UNZ_OK) ok = false;
  if (fd >= 0) {
    if (ok) {
      const time_t t = from_dos_time(info.dosDate);
      const struct timespec times[2] = {{t, 0}, {t, 0}};
      ::futimens(fd, times);
    }
    if (::close(fd) != 0) ok = false;
  }
  return ok;
}

bool Unzip(const std::string& archive_path, const std::string& destination,
           const std::string& required_top) {
  keep_freed_heap();
  unzFile archive = unzOpen64(archive_path.c_str());
  if (archive == nullptr) {
    // minizip will not open an archive without entries; it is still a good one.
    if (!is_empty_archive(archive_path)) return false;
    std::error_code ec;
    fs::create_directories(destination, ec);
    return !ec;
  }
  auto close_archive = Trel::scope_guard([&] { unzClose(archive); });
  std::error_code ec;
  fs::create_directories(destination, ec);
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return false;
  if (global.number_entry == 0) return true;
  if (unzGoToFirstFile(archive) != UNZ_OK) return false;
  for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
    if (!ExtractEntry(archive, destination, required_top)) return false;
    if (i + 1 < global.number_entry && unzGoToNextFile(archive) != UNZ_OK) return false;
  }
  return true;
}

bool RestoreFolder(const std::string& archive_path, const std::string& folder) {
  fs::path target(folder);
  while (target.has_relative_path() && target.filename().empty()) target = target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);

  sweep_stale_staging(parent, name);
  // The temporary sibling lives on the same file system, so the swap is one rename.
  int lock_fd = -1;
  const auto made = make_staging(parent, name, lock_fd);
  if (!made) return false;
  const fs::path staging = *made;
  // Released last, after the staging folder is gone (guards end in reverse).
  auto release_lock = Trel::scope_guard([&] { ::close(lock_fd); });
  auto drop_staging = Trel::scope_guard([&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  });
  if (!Unzip(archive_path, staging.string(), name)) return false;
  const fs::path restored = staging / name;
  if (!fs::is_directory(fs::symlink_status(restored, ec))) return false;

  const fs::path backup = parent / (name + ".bak");
  const bool had_folder = fs::exists(fs::symlink_status(target, ec));
  if (had_folder) {
    // Local files the archive does not hold stay, as with an unpack in place.
    fs::copy(target, restored,
             fs::copy_options::recursive | fs::copy_options::skip_existing | fs::copy_options::copy_symlinks, ec);
    if (ec) return false;
  }
  // The new files are on disk before they show under the save's name.
  flush_file_system(parent);
  if (!had_folder) {
    fs::rename(restored, target, ec);
    return !ec;
  }
  // One atomic exchange: the folder is never missing, not even for a moment
  // that a kill could make last. The old folder is then in the staging
  // folder, where it becomes the backup (the previous backup takes its place
  // there and goes with the staging folder).
  if (::renameat2(AT_FDCWD, restored.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) return false;
  const bool had_backup = fs::exists(fs::symlink_status(backup, ec));
  const int kept = had_backup ? ::renameat2(AT_FDCWD, restored.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE)
                              : ::rename(restored.c_str(), backup.c_str());
  if (kept != 0) {
    // The save is restored; its old version stays in the staging folder
    // rather than being lost, until the next restore of this save sweeps it
    // (that one keeps a backup of its own).
    drop_staging.dismiss();
    Trel::log::warning("zip", "the replaced save stays in {} until the next restore", staging.string());
  }
  return true;
}

}  // namespace FolderZip
