#pragma once
// The one logger of all four programs: lines go to the log file once one is
// set, and to standard error as the program chooses (a program with no log
// file keeps standard error). Never pass a secret to it.
//
// The file is rotated at a size cap: "ravo.log" becomes "ravo.log.1", the
// older ones move up to "ravo.log.3" and the oldest goes. Lines from one place
// (the same component and format text) are written at most kBurstLines times a
// second; the rest of that second are held back and written as one line: the
// last of them followed by "(N more lines of "<format text>" held back)". A
// flood of lines from different places is bounded by the rotation.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace Trel {
class clock;
}

namespace Trel::log {

enum class level { debug = 0, info = 1, warning = 2, error = 3 };

// The level of a name as deployments write it ("error", "warning", "info",
// "debug"); none for any other text.
std::optional<level> level_from_name(std::string_view name);

// Lines of one place written as they come within a second; more are counted.
inline constexpr int kBurstLines = 10;
// Older files kept beside the log file ("<file>.1" ... "<file>.3").
inline constexpr int kKeptFiles = 3;
// The default size cap of the log file.
inline constexpr std::uint64_t kDefaultFileBytes = 8ull << 20;
// The text of one line is cut after this many bytes (a text from outside
// cannot make one line outgrow the cap); what its format writes after the
// last value (a closing quote) stays.
inline constexpr std::size_t kMaxTextBytes = 16 << 10;

// Opens (appends to) the log file; the folders must exist. Returns false when
// the file cannot be opened, in which case no file is written.
bool set_file(const std::filesystem::path& file);
void close_file();
bool has_file();
// The size at which the file is rotated (at least 4 KiB).
void set_file_limit(std::uint64_t bytes);
void set_level(level lowest);
void set_stderr(bool on);
bool enabled(level l);
// The clock that measures the repeats of a message (tests; null: the steady clock).
void set_clock(std::shared_ptr<clock> c);
// Writes the counts of repeats held back now (the log file closes, the program ends).
void flush();

// One line: "2026-12-14 14:32:19.123 [info] component: text". `form` is the
// format text the line was made from: lines of the same component and form
// come from one place.
void write(level l, std::string_view component, std::string_view form, std::string_view text);

namespace detail {
inline std::string_view form_of(fmt::string_view f) { return {f.data(), f.size()}; }
}  // namespace detail

template <class... Args>
void debug(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level::debug)) write(level::debug, component, detail::form_of(f), fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level::info)) write(level::info, component, detail::form_of(f), fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warning(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level::warning))
    write(level::warning, component, detail::form_of(f), fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level::error)) write(level::error, component, detail::form_of(f), fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace Trel::log
