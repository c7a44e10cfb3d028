// The file version of a program on disk. The local API answers "/version"
// with the client program's, as often as it is asked, and finding the stamp
// means reading the program. The text is kept with the file it came from and
// read again only when the file at the path may be another: the Updater's new
// program renamed over it, one rewritten in place, its folder swapped whole.
//
// The kernel says so: inotify watches on the file and on every folder from
// "/" down to it report each such change as it is made, so while none has
// reported, a call costs one read of an empty watch queue instead of a walk
// of the path. Where no watch can be set (inotify missing or at its limit, a
// path through a symbolic link, a file system whose files can change without
// this kernel seeing it, such as a network one), and for a version taken
// from the version file beside the program, a stat per call compares the
// file's identity (device, inode, size, times) with the one kept.
//
// What a watch does not see: a file system mounted over one of the folders,
// and writes made through a shared mapping of the file. Neither is how a
// program is installed.

#include "webapi/hardware_info.h"

#include "foundation/version.h"
#include "platform/known_folders.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifndef RAVO_VERSION
#define RAVO_VERSION ""
#endif

namespace Trel {
namespace {

struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const file_identity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

std::optional<file_identity> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::string sidecar_of(const std::string& path) { return path + ".version"; }

// The first line of "<path>.version", written beside an unstamped program.
std::string read_sidecar(const std::string& path) {
  std::ifstream in(sidecar_of(path));
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// A folder on the way reports its entry of that name created, removed or
// renamed, a change of its own attributes (the way may close), and itself
// removed or moved; the file reports its content or attributes changed, and
// itself removed or moved.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// One watch a kept version listens to, and the entry of the watched folder
// it is about; empty for the file's own watch, whose every report counts.
struct watch_point {
  int wd = -1;
  std::string name;
};

// File systems whose every change passes through this kernel, so that a
// watch sees it.
bool changed_only_here(const char* path) {
  constexpr long kZfsMagic = 0x2fc12fc1;
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  switch (static_cast<long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfsMagic:
      return true;
    default:
      return false;
  }
}

struct known_version {
  file_identity program;
  // When the text came from the version file, that must be the same file too
  // (or still be missing); a stamp or the running program's own version
  // depend on the program file alone.
  bool from_sidecar = false;
  std::optional<file_identity> sidecar;
  std::string text;
  // Empty: not watched, a stat per call tells whether the file is the same.
  std::vector<watch_point> watches;
  bool reported = false;  // a watch has reported a change since the text was read
};

// Paths are the programs of this system (the client, the Updater's target):
// a handful. The bound only keeps a caller with ever new paths from growing it.
constexpr std::size_t kMaxKnownPaths = 16;

// The watches of every kept version, on one inotify queue of the process.
class change_watch {
 public:
  ~change_watch() { reset(); }

  // Watches every folder from "/" down to the file, then the file; false
  // (and no watch to listen to) when the path cannot be watched as a whole.
  bool arm(const std::string& path, std::vector<watch_point>& points) {
    points.clear();
    if (path.size() < 2 || path.front() != '/' || !open()) return false;
    // Top down: a change made while the watches are being set is reported
    // by the folder above, watched already.
    std::string folder = "/";
    for (std::size_t from = 1;;) {
      const std::size_t slash = path.find('/', from);
      std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (name.empty() || wd < 0 || !changed_only_here(folder.c_str())) return fail(points);
      points.push_back({wd, std::move(name)});
      if (slash == std::string::npos) break;
      folder.assign(path, 0, slash);
      from = slash + 1;
    }
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kFileEvents | IN_DONT_FOLLOW);
    if (wd < 0 || !changed_only_here(path.c_str())) return fail(points);
    points.push_back({wd, std::string()});
    // Through a symbolic link, or with "." or ".." in it, the path names
    // other folders than the ones watched.
    char* real = ::realpath(path.c_str(), nullptr);
    const bool same = real != nullptr && path == real;
    std::free(real);
    return same || fail(points);
  }

  // Takes what the queue holds and marks the kept versions a report is
  // about. Once nothing has been reported, one read that finds nothing.
  void take_reports(std::unordered_map<std::string, known_version>& kept) {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t size = ::read(fd_, buffer, sizeof buffer);
      if (size <= 0) {
        if (size < 0 && errno == EINTR) continue;
        return;
      }
      ++reports_;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
        for (auto& [path, version] : kept) {
          if (!version.reported && concerns(*event, name, version.watches)) version.reported = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Counts the reads that took reports: a version read while another call
  // took some may have missed its own.
  unsigned long reports() const { return reports_; }

  // Lets go of every watch.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ++reports_;
  }

 private:
  bool open() {
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_ >= 0;
  }

  static bool fail(std::vector<watch_point>& points) {
    points.clear();
    return false;
  }

  // A lost report (the queue overflowed) may be about anything.
  static bool concerns(const inotify_event& event, std::string_view name, const std::vector<watch_point>& points) {
    if (event.mask & IN_Q_OVERFLOW) return !points.empty();
    for (const auto& point : points) {
      // A report without a name is about the watched folder or file itself.
      if (point.wd == event.wd && (point.name.empty() || name.empty() || point.name == name)) return true;
    }
    return false;
  }

  int fd_ = -1;
  unsigned long reports_ = 0;
};

std::mutex known_mutex;
std::unordered_map<std::string, known_version> known;  // guarded by known_mutex
change_watch watch;                                     // guarded by known_mutex

}  // namespace

std::string CLocalConfigure::GetFileVersion(const std::string& path) {
  std::unique_lock lock(known_mutex);
  watch.take_reports(known);
  if (auto it = known.find(path); it != known.end()) {
    const known_version& kept = it->second;
    if (!kept.watches.empty()) {
      if (!kept.reported) return kept.text;
    } else {
      const auto program = identify(path);
      if (program && kept.program == *program && (!kept.from_sidecar || kept.sidecar == identify(sidecar_of(path)))) {
        return kept.text;
      }
    }
  }
  // Watched and identified before reading: a file replaced meanwhile is
  // reported, or has another identity than the one kept, so a later call
  // reads again. A missing program is not kept, nor watched.
  known_version read;
  auto program = identify(path);
  if (program && watch.arm(path, read.watches)) program = identify(path);
  const unsigned long reports_before = watch.reports();
  lock.unlock();
  // A program built here carries its version in its file, as a Windows
  // program carries a version resource.
  read.text = read_version_stamp(path);
  if (read.text.empty()) {
    std::error_code ec;
    const auto self = platform::executable_path();
    if (!self.empty() && std::filesystem::equivalent(self, path, ec)) {
      read.text = RAVO_VERSION;
    } else {
      // The version file is compared by a stat per call.
      read.watches.clear();
      read.from_sidecar = true;
      read.sidecar = identify(sidecar_of(path));
      read.text = read_sidecar(path);
    }
  }
  if (program) {
    read.program = *program;
    lock.lock();
    // Reports another call took meanwhile may be about this file.
    read.reported = watch.reports() != reports_before;
    if (known.size() >= kMaxKnownPaths && !known.contains(path)) {
      known.clear();
      watch.reset();
      read.reported = true;  // its watches went with the others: set them again next time
    }
    return known.insert_or_assign(path, std::move(read)).first->second.text;
  }
  return read.text;
}

}  // namespace Trel
