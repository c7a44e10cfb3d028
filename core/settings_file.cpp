#include "core/settings_file.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Far beyond the granularity of any file system's time stamps.
constexpr std::chrono::seconds kSettleTime{1};

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool SettingsFile::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

bool SettingsFile::Stamp::Settled() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - changed.tv_sec > kSettleTime.count();
}

std::optional<SettingsFile::Stamp> SettingsFile::CurrentStamp() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<std::string> SettingsFile::Read() const {
  // Read on every settings reply of a new user: an open, a size and a read
  // or two for a file of a few hundred bytes.
  platform::unique_fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  if (!platform::read_all(fd.get(), text, std::numeric_limits<std::size_t>::max())) return std::nullopt;
  return text;
}

bool SettingsFile::Commit(const std::string& text, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A later content already on disk makes this one obsolete.
  if (generation <= written_) return true;
  // Every start saves the settings it has just read: when the file holds this
  // content already there is nothing to replace, nor a flush to wait for.
  if (Read() == text) {
    written_ = generation;
    return true;
  }
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (!core::detail::replace_file(Path(), text, beforeReplace_)) return false;
  written_ = generation;
  return true;
}

void SettingsFile::SetBeforeReplaceHook(core::detail::before_replace_hook hook) {
  std::lock_guard lock(mutex_);
  beforeReplace_ = std::move(hook);
}
