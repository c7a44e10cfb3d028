/*
 * Tests format_time under fixed time zones. TimeZone sets TZ and calls tzset for one scope, then
 * puts back the earlier value or removes TZ. The checks show local time following the zone, and
 * null, unconvertible or empty-format input giving empty text.
 */
#include "foundation/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace {

// Sets the process time zone for one test and puts the old one back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // old_ stays empty when TZ was unset, so the destructor removes TZ rather than setting it to
    // an empty value.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTime, TimeStampInLocalTime) {
  const std::time_t epoch = 0;
  {
    TimeZone utc("UTC0");
    EXPECT_EQ(Trel::format_time(Trel::time_stamp_format, &epoch), "1970-01-01 00:00:00");
    EXPECT_EQ(Trel::format_time("%m-%d %H:%M", std::time_t{1765725000}), "12-14 15:10");
  }
  {
    // The POSIX zone "CST-8" is eight hours east of UTC, so the epoch prints as 08:00.
    TimeZone beijing("CST-8");
    EXPECT_EQ(Trel::format_time(Trel::time_stamp_format, &epoch), "1970-01-01 08:00:00");
  }
}

TEST(FormatTime, NullOrUnconvertibleTimesGiveEmptyText) {
  EXPECT_EQ(Trel::format_time(Trel::time_stamp_format, nullptr), "");
  const std::time_t far = std::numeric_limits<std::time_t>::max();
  // The largest time_t cannot become a calendar time, and the result is empty.
  EXPECT_EQ(Trel::format_time(Trel::time_stamp_format, &far), "");
  EXPECT_EQ(Trel::format_time("", std::time_t{0}), "");
}

}  // namespace
