#include "foundation/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Trel::log {
namespace {

struct sink {
  std::mutex mutex;
  std::FILE* file = nullptr;  // guarded by mutex
  std::atomic<int> lowest{static_cast<int>(level::info)};
  std::atomic<bool> to_stderr{true};
};

sink& the_sink() {
  static sink s;
  return s;
}

const char* level_name(level l) {
  switch (l) {
    case level::debug: return "debug";
    case level::info: return "info";
    case level::warning: return "warning";
    case level::error: return "error";
  }
  return "?";
}

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buf, ms);
}

}  // namespace

bool set_file(const std::filesystem::path& file) {
  // Only the user may read the log, from its creation on; the descriptor must
  // not leak into the games and tools we start.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // a log an earlier version made readable
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (fd >= 0 && f == nullptr) ::close(fd);
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = f;
  return f != nullptr;
}

void close_file() {
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

void set_level(level lowest) { the_sink().lowest = static_cast<int>(lowest); }
void set_stderr(bool on) { the_sink().to_stderr = on; }
bool enabled(level l) { return static_cast<int>(l) >= the_sink().lowest.load(std::memory_order_relaxed); }

// Texts from outside (a Host header, a path) must not forge lines or drive
// a terminal: control bytes are written as \xNN.
static std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

void write(level l, std::string_view component, std::string_view text) {
  std::string line = fmt::format("{} [{}] {}: {}\n", stamp(), level_name(l), component, printable(text));
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  if (s.to_stderr) std::fwrite(line.data(), 1, line.size(), stderr);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

}  // namespace Trel::log
