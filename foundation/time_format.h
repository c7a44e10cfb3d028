#pragma once
// Calendar times as local-time text.

#include <ctime>
#include <string>
#include <string_view>

namespace Trel {

// The system's time-stamp text, for example "2026-12-14 15:10:00".
inline constexpr const char* time_stamp_format = "%Y-%m-%d %H:%M:%S";

// The time (seconds since 1970) as local time, written with a strftime-style
// format; "" when the pointer is null or the time has no local calendar form.
std::string format_time(std::string_view format, const std::time_t* time);
std::string format_time(std::string_view format, std::time_t time);

}  // namespace Trel
