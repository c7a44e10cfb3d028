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

}  // namespace

bool SettingsFile::Settled(const Stamp& stamp) {
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto changed = floor<seconds>(std::chrono::nanoseconds(stamp.changed_ns));
  return floor<seconds>(std::chrono::system_clock::now().time_since_epoch()) - changed > kSettleTime;
}

std::optional<SettingsFile::Stamp> SettingsFile::CurrentStamp() const {
  auto stamp = platform::identify_file(file_);
  if (!stamp || !stamp->regular) return std::nullopt;
  return stamp;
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
