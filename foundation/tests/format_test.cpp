/*
 * Tests Trel::sprintf, which replaces each % with the next argument written by that argument's
 * type rather than by the conversion letters. %% writes one percent. 64-bit numbers, bools,
 * characters, strings, null pointers, floats and types with an insertion operator each come out in
 * their own form. count_format_arguments is constexpr, so argument counts for literal formats are
 * checked in static_asserts. Formats passed through runtime() are counted when called and throw
 * different exceptions for too few and too many arguments.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using Trel::sprintf;

// A format held in a variable is checked at run time, as any format that is
// not a literal is.
const char* runtime(const char* format) { return format; }

// The second argument is the array size including the terminating NUL. %% counts nothing, and a
// lone trailing % counts one. Width and length letters do not add arguments: %5d%llu counts 2.
static_assert(Trel::detail::count_format_arguments("100%%", 6) == 0);
static_assert(Trel::detail::count_format_arguments("id=%d&v=%d", 11) == 2);
static_assert(Trel::detail::count_format_arguments("abc%", 5) == 1);
// %% is literal, d is plain text, and only the final % counts.
static_assert(Trel::detail::count_format_arguments("%%d%", 5) == 1);
static_assert(Trel::detail::count_format_arguments("%5d%llu", 8) == 2);
static_assert(Trel::detail::count_format_arguments("a%d\0%d", 7) == 1);  // stops at the first NUL

TEST(Sprintf, ConversionLetterIsIgnoredAndTheArgumentTypeDecides) {
  EXPECT_EQ(sprintf("100%%"), "100%");
  EXPECT_EQ(sprintf(""), "");
  EXPECT_EQ(sprintf("abc%", "x"), "abcx");
  // A % and the one character after it are replaced, so any further letters stay as text: %5d with
  // 42 gives 42d, and %llu with 7 gives 7lu.
  EXPECT_EQ(sprintf("%5d", 42), "42d");
  EXPECT_EQ(sprintf("%llu", 7), "7lu");
  // The type decides: a uint64 under %s prints as a number, the maximum uint64 under %d prints
  // unsigned, bools print 1 or 0, and text under %d prints as text.
  EXPECT_EQ(sprintf("%s", std::uint64_t{5000000000}), "5000000000");
  EXPECT_EQ(sprintf("%d", std::int64_t{-5000000000}), "-5000000000");
  EXPECT_EQ(sprintf("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(sprintf("%d", true), "1");
  EXPECT_EQ(sprintf("%s", false), "0");
  EXPECT_EQ(sprintf("%d", "text"), "text");
  // char and unsigned char print as characters, not as their codes.
  EXPECT_EQ(sprintf("%c%c", 'a', static_cast<unsigned char>('b')), "ab");
  EXPECT_EQ(sprintf("SOFTWARE\\Ravo\\Apps\\%s", std::uint64_t{42}), "SOFTWARE\\Ravo\\Apps\\42");
  EXPECT_EQ(sprintf("%sapp_%d.manifest", std::string("/lib/"), 7), "/lib/app_7.manifest");
}

TEST(Sprintf, TypicalReplyKeeps64BitIdsWhole) {
  // id is 2^32 + 5 = 4294967301, beyond 32 bits; the inner sprintf result is inserted whole
  // through %s.
  const std::uint64_t id = (std::uint64_t{1} << 32) + 5;
  EXPECT_EQ(sprintf("{\"result\":%d,\"data\":%s}", 1, sprintf("{\"id\":%d}", id)),
            "{\"result\":1,\"data\":{\"id\":4294967301}}");
}

TEST(Sprintf, FloatingPointAsADefaultStream) {
  // Doubles come out as a default ostream writes them, with six significant digits and exponent
  // form when needed: 3.14159265 gives 3.14159, 1234567.0 gives 1.23457e+06 and 2.0f gives 2.
  EXPECT_EQ(sprintf("%f", 1.5), "1.5");
  EXPECT_EQ(sprintf("%f", 0.1), "0.1");
  EXPECT_EQ(sprintf("%f", 3.14159265), "3.14159");
  EXPECT_EQ(sprintf("%f", 1e20), "1e+20");
  EXPECT_EQ(sprintf("%f", 1234567.0), "1.23457e+06");
  EXPECT_EQ(sprintf("%f", 2.0f), "2");
  // The same text a default std::ostringstream writes, whatever the value.
  for (double v : {0.0, -0.0, 1e-7, 123456.0, 999999.5, 1e300, -2.5e-300, 1.0 / 3}) {
    std::ostringstream os;
    os << v;
    EXPECT_EQ(sprintf("%f", v), os.str()) << v;
  }
}

TEST(Sprintf, TextsWithNulAndNullPointers) {
  const std::string with_nul("a\0b", 3);
  // A std::string keeps its embedded NUL, while the same text as a const char* stops at it. A null
  // pointer writes nothing, and the three-char array prints as xyz.
  EXPECT_EQ(sprintf("[%s]", with_nul), std::string("[a\0b]", 5));
  EXPECT_EQ(sprintf("[%s]", with_nul.c_str()), "[a]");
  const char* none = nullptr;
  EXPECT_EQ(sprintf("[%s]%d", none, 1), "[]1");
  char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(sprintf("[%s]", unterminated), "[xyz]");
  EXPECT_EQ(sprintf("[%s]", std::string_view("view")), "[view]");
}

struct Point {
  int x, y;
};
// sprintf writes a Point through this insertion operator, giving 1,2.
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << p.x << ',' << p.y; }

TEST(Sprintf, OtherTypesThroughTheirStreamInsertion) {
  EXPECT_EQ(sprintf("(%s)", Point{1, 2}), "(1,2)");
  // An enum with a fixed int32 base prints as its number, 42.
  enum Number : std::int32_t { kFortyTwo = 42 };
  EXPECT_EQ(sprintf("%d", kFortyTwo), "42");
}

TEST(Sprintf, ArgumentCountErrorsAtRunTime) {
  struct Case {
    const char* format;
    int arguments;
    bool missing;  // else extra
  };
  // missing means the format asks for more than is given, which throws runtime_error. Otherwise
  // too many were given, which throws logic_error. %%d takes none, so one argument is extra.
  const Case cases[] = {
      {"%d", 0, true},          {"id=%d&v=%d", 1, true}, {"abc%", 0, true}, {"", 1, false},
      {"%%d", 1, false},        {"plain", 2, false},     {"%d%d", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto call = [&] {
      // runtime() hides the literal, so a wrong count throws here instead of failing to compile.
      if (c.arguments == 0) return sprintf(runtime(c.format));
      if (c.arguments == 1) return sprintf(runtime(c.format), 1);
      if (c.arguments == 2) return sprintf(runtime(c.format), 1, 2);
      return sprintf(runtime(c.format), 1, 2, 3);
    };
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.missing);
      EXPECT_STREQ(e.what(), "invalid format string: missing arguments");
    } catch (const std::logic_error& e) {
      EXPECT_FALSE(c.missing);
      EXPECT_STREQ(e.what(), "extra arguments provided to sprintf");
    }
  }
}

TEST(Sprintf, RuntimeFormatsFormatLikeLiterals) {
  EXPECT_EQ(sprintf(runtime("appId=%d&packageId=%d"), 3, std::uint64_t{9}), "appId=3&packageId=9");
  EXPECT_EQ(sprintf(runtime("100%%")), "100%");
  const char* null_format = nullptr;
  // A null format gives empty text instead of throwing.
  EXPECT_EQ(sprintf(null_format), "");
  std::string owned = "%s-%s";
  EXPECT_EQ(sprintf(owned.c_str(), "a", "b"), "a-b");
  char buffer[16] = "n=%d";
  // A writable buffer works as a format; with no argument it throws, since n=%d needs one.
  EXPECT_EQ(sprintf(buffer, 5), "n=5");
  EXPECT_THROW(sprintf(buffer), std::runtime_error);
  static constexpr char kReply[] = "{\"result\":%d}";
  EXPECT_EQ(sprintf(kReply, 0), "{\"result\":0}");
}

}  // namespace
