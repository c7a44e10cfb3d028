#include "foundation/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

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
  // "e": the descriptor must not leak into the games and tools we start.
  std::FILE* f = std::fopen(file.c_str(), "ae");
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

void write(level l, std::string_view component, std::string_view text) {
  std::string line = fmt::format("{} [{}] {}: {}\n", stamp(), level_name(l), component, text);
  auto& s = the_sink();
  std::lock_guard lock(s.mutex);
  if (s.to_stderr) std::fwrite(line.data(), 1, line.size(), stderr);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

}  // namespace Trel::log
