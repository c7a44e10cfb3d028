/*
 * Holds the process-wide deployment settings behind one mutex. instance() builds them on first use
 * from the default file, or empty when there is none, and install() replaces them. The typed
 * getters return the given fallback when a key is missing or holds another kind of value.
 */
#include "foundation/deployment.h"

#include "foundation/log.h"

#include <unistd.h>

#include <mutex>

namespace Trel {
namespace {

std::unique_ptr<deployment>& current() {
  static std::unique_ptr<deployment> d;
  return d;
}
std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

const deployment& deployment::instance() {
  std::lock_guard lock(current_mutex());
  auto& d = current();
  if (!d) {
    auto file = default_file();
    d = std::make_unique<deployment>(file.empty() ? deployment{} : from_file(file));
  }
  return *d;
}

void apply_log_settings(const deployment& d) {
  // An unknown level name falls back to info.
  log::set_level(log::level_from_name(d.get(keys::LogLevel)).value_or(log::level::info));
  // Shifting by 20 turns megabytes into bytes: 5 gives 5242880.
  log::set_file_limit(static_cast<std::uint64_t>(d.get(keys::LogFileMegabytes)) << 20);
  // stderr gets the log when asked, when it is a terminal, or when there is no log file to write.
  log::set_stderr(d.get(keys::LogToStderr) || ::isatty(STDERR_FILENO) || !log::has_file());
}

void deployment::install(deployment settings) {
  std::lock_guard lock(current_mutex());
  current() = std::make_unique<deployment>(std::move(settings));
}

bool deployment::has(std::string_view key) const { return values_.find(key) != values_.end(); }

std::string deployment::get_string(std::string_view key, std::string_view fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.type != value::kind::string) return std::string(fallback);
  return it->second.text;
}

std::int64_t deployment::get_int(std::string_view key, std::int64_t fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.type != value::kind::integer) return fallback;
  return it->second.integer;
}

double deployment::get_double(std::string_view key, double fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  // Integers count as numbers too: both kinds are read from the real field.
  if (it->second.type == value::kind::integer || it->second.type == value::kind::real) return it->second.real;
  return fallback;
}

bool deployment::get_bool(std::string_view key, bool fallback) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.type != value::kind::boolean) return fallback;
  return it->second.boolean;
}

int deployment::local_api_port() const {
  const auto port = get(keys::LocalApiPort);
  // Only 1 to 65535 are used; 0, a negative value or 70000 give the key's fallback.
  return port > 0 && port < 65536 ? static_cast<int>(port) : static_cast<int>(keys::LocalApiPort.fallback);
}

}  // namespace Trel
