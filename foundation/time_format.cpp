/*
 * Writes a calendar time as local-time text through localtime_r and std::put_time; the by-value
 * overload forwards to the pointer form.
 */
#include "foundation/time_format.h"

#include <iomanip>
#include <sstream>

namespace Trel {

std::string format_time(std::string_view format, const std::time_t* time) {
  if (time == nullptr) return {};
  std::tm local{};
  // localtime_r fills this caller's tm rather than shared static storage.
  if (localtime_r(time, &local) == nullptr) return {};
  const std::string pattern(format);  // put_time needs a NUL-terminated format
  std::ostringstream out;
  out << std::put_time(&local, pattern.c_str());
  return std::move(out).str();
}

std::string format_time(std::string_view format, std::time_t time) { return format_time(format, &time); }

}  // namespace Trel
