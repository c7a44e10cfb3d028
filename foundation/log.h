#pragma once
// The one logger of all four programs: lines go to standard error and, once a
// file is set, to that file too. Never pass a secret to it.

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace Trel::log {

enum class level { debug = 0, info = 1, warning = 2, error = 3 };

// Opens (appends to) the log file; the folders must exist. Returns false when
// the file cannot be opened, in which case logging stays on standard error.
bool set_file(const std::filesystem::path& file);
void close_file();
void set_level(level lowest);
void set_stderr(bool on);
bool enabled(level l);

// One line: "2026-12-14 14:32:19.123 [info] component: text".
void write(level l, std::string_view component, std::string_view text);

template <class... Args>
void debug(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level::debug)) write(level::debug, component, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level::info)) write(level::info, component, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warning(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level::warning)) write(level::warning, component, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level::error)) write(level::error, component, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace Trel::log
