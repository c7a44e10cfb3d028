/*
 * Tests the text helpers through tables of cases: splitting by a literal or regular-expression
 * separator, saturating integer parsing, conversions between UTF-8 and wide text with replacement
 * characters, path helpers, string helpers and the fixed single-instance name. Each table row goes
 * through the function and is compared with its expected output, and SCOPED_TRACE or streamed text
 * names the row that failed.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <regex>  // std::regex_error
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

// The table pins down the split rules. Empty pieces between separators and at the start are kept,
// a single empty piece at the end is dropped, and empty text gives no pieces at all. So "a,b,"
// gives two pieces, "a,b,," gives three, and "," gives one empty piece.
TEST(Split, TableOfSeparatorsAndEdges) {
  struct Case {
    const char* text;
    const char* separator;
    Pieces pieces;
  };
  const Case cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"a,b,", ",", {"a", "b"}},
      {"a,b,,", ",", {"a", "b", ""}},
      {"", ",", {}},
      {",", ",", {""}},
      {"abc", ",", {"abc"}},
      {"id=5&name=x", "&", {"id=5", "name=x"}},
      {"setup.tar.gz", "\\.", {"setup", "tar", "gz"}},
      {"a.b", ".", {"", "", ""}},  // "." is any character: three matches, trailing piece dropped
      {"run  -x", " ", {"run", "", "-x"}},
      {"a1b22c", "[0-9]+", {"a", "b", "c"}},
      {"a|b", "\\|", {"a", "b"}},
  };
  for (const auto& c : cases) {
    // Every failure inside the loop is labelled with its text and separator.
    SCOPED_TRACE(std::string(c.text) + " at " + c.separator);
    EXPECT_EQ(Trel::split(c.text, c.separator), c.pieces);
  }
}

// Each text is split by each literal separator, and the result is compared with a split by a
// one-character bracket expression that matches the same character but goes through std::regex.
TEST(Split, LiteralSeparatorsGiveWhatTheRegularExpressionGives) {
  // The fast path must not be told apart from the regular-expression walk; a
  // bracket expression matches the same character but takes the regex path.
  const char* texts[] = {"", ",", ",,", "a", "a,", ",a", "a,,b,,", "x.y..z.", " a  b ", "&&k=v&"};
  struct Separator {
    const char* literal;
    const char* bracket;
  };
  // "\\." is the escaped dot that the literal path accepts, while "[.]" matches the same dot
  // through the regex path.
  const Separator separators[] = {{",", "[,]"}, {"&", "[&]"}, {" ", "[ ]"}, {"\\.", "[.]"}, {"x", "[x]"}};
  for (const char* t : texts)
    for (const auto& s : separators)
      EXPECT_EQ(Trel::split(t, s.literal), Trel::split(t, s.bracket)) << t << " at " << s.literal;
}

// "(" is a special character without an escape, so split compiles it as a regular expression, and
// the unbalanced parenthesis throws.
TEST(Split, InvalidPatternThrowsRegexError) { EXPECT_THROW(Trel::split("a(b", "("), std::regex_error); }

// Leading blanks are skipped and one optional sign is read, then digits up to the first non-digit.
// No digits gives 0, and values beyond the range clamp to the type's limits. parse_int32 clamps
// the 64-bit result, so "3000000000" gives 2147483647.
TEST(ParseInt, LeadingDecimalNumberSaturated) {
  struct Case {
    const char* text;
    std::int64_t i64;
    std::int32_t i32;
  };
  const Case cases[] = {
      {"12abc", 12, 12},
      {"abc", 0, 0},
      {"", 0, 0},
      {" \t\n-7", -7, -7},
      {"+8", 8, 8},
      {"--1", 0, 0},
      {"- 1", 0, 0},
      {"3000000000", 3000000000, 2147483647},
      {"-3000000000", -3000000000, -2147483647 - 1},
      {"9223372036854775807", INT64_MAX, 2147483647},
      {"9223372036854775808", INT64_MAX, 2147483647},
      {"-9223372036854775808", INT64_MIN, -2147483647 - 1},
      {"-99999999999999999999999", INT64_MIN, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trel::parse_int64(c.text), c.i64) << c.text;
    EXPECT_EQ(Trel::parse_int32(c.text), c.i32) << c.text;
  }
}

// The four code points take 1, 2, 3 and 4 bytes in UTF-8. In the wide string each one is a single
// wchar_t, so the last one is one element rather than a surrogate pair. The ansi functions must
// give the same results as the UTF-8 ones.
TEST(CodePages, ValidTextRoundTrips) {
  const std::string utf8 = "a\xC3\xA4\xE4\xB8\xAD\xF0\x9F\x8E\xAE";  // a, ä, 中, 🎮
  const std::wstring wide = Trel::utf8_to_wide(utf8);
  EXPECT_EQ(wide, (std::wstring{L'a', wchar_t(0xE4), wchar_t(0x4E2D), wchar_t(0x1F3AE)}));
  EXPECT_EQ(Trel::wide_to_utf8(wide), utf8);
  EXPECT_EQ(Trel::ansi_to_wide(utf8), wide);
  EXPECT_EQ(Trel::wide_to_ansi(wide), utf8);
  EXPECT_EQ(Trel::ansi_to_utf8(utf8), utf8);
  EXPECT_EQ(Trel::ansi_to_utf8(""), "");
  EXPECT_EQ(Trel::utf8_to_wide(""), L"");
  EXPECT_EQ(Trel::wide_to_utf8(L""), "");
}

// Every row must be reported invalid, convert to the expected text, and convert to valid UTF-8.
// Both paths must agree: the direct one and the one through wide text. "\xC0\xAF" gives two
// replacements: C0 can never start a sequence, and AF on its own is a lone continuation byte.
TEST(CodePages, InvalidInputBecomesReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                              // truncated two-byte sequence
      {"\xE4\xB8", R},                          // truncated three-byte sequence: one replacement
      {"\xE4\xB8" "a", R + "a"},                // the good byte after it survives
      {"\xC0\xAF", R + R},                      // overlong "/"
      {"\xED\xA0\x80", R + R + R},              // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\x80", R},                              // lone continuation byte
      {std::string("ok\0\xFF", 4), "ok"},       // stops at the first NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_FALSE(Trel::is_valid_utf8(c.in));
    EXPECT_EQ(Trel::ansi_to_utf8(c.in), c.out);
    EXPECT_TRUE(Trel::is_valid_utf8(Trel::ansi_to_utf8(c.in)));
    EXPECT_EQ(Trel::wide_to_utf8(Trel::utf8_to_wide(c.in)), c.out);
  }
}

// wide_to_utf8 joins a high and low surrogate pair into one four-byte sequence. It turns a lone
// surrogate or a value above U+10FFFF into U+FFFD, and it stops at the first NUL.
TEST(CodePages, WideCharactersThatAreNotCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(Trel::wide_to_utf8(std::wstring{wchar_t(0xD83C), wchar_t(0xDFAE)}), "\xF0\x9F\x8E\xAE");  // UTF-16 pair
  EXPECT_EQ(Trel::wide_to_utf8(std::wstring{wchar_t(0xD83C), L'a'}), R + "a");  // lone high surrogate
  EXPECT_EQ(Trel::wide_to_utf8(std::wstring{wchar_t(0xDC00)}), R);
  EXPECT_EQ(Trel::wide_to_utf8(std::wstring{wchar_t(0x110000)}), R);
  EXPECT_EQ(Trel::wide_to_utf8(std::wstring{L'x', L'\0', L'y'}), "x");
}

// get_file_name keeps what follows the last "/" or "\", so a trailing separator gives empty text.
// append_backslash adds "/" unless the path is empty or already ends in either separator.
TEST(PathTexts, FileNameAndTrailingSeparator) {
  EXPECT_EQ(Trel::get_file_name("C:\\games\\setup.exe"), "setup.exe");
  EXPECT_EQ(Trel::get_file_name("https://cdn.example/a/b.zip"), "b.zip");
  EXPECT_EQ(Trel::get_file_name("dir/"), "");
  EXPECT_EQ(Trel::get_file_name("plain"), "plain");
  EXPECT_EQ(Trel::get_file_name(""), "");

  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"", ""}, Case{"/games", "/games/"}, Case{"/games/", "/games/"},
                        Case{"C:\\games\\", "C:\\games\\"}}) {
    std::string path = c.in;
    EXPECT_EQ(Trel::append_backslash(path), c.out);
    EXPECT_EQ(path, c.out);  // changed in place too
  }
}

// replace_all does not rescan the text it inserted, so "aa" with "a" replaced by "aa" gives four
// letters, and an empty search text leaves the input unchanged. ends_with is case-sensitive, and
// the pointer form looks only at the first 9 characters, "setup.exe". to_lower changes only A to
// Z, so the bytes of the UTF-8 letter pass through unchanged.
TEST(TextHelpers, ReplaceEndsWithLower) {
  EXPECT_EQ(Trel::replace_all("a\\b\\c", "\\", "/"), "a/b/c");
  EXPECT_EQ(Trel::replace_all("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(Trel::replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(Trel::replace_all("abab", "ab", ""), "");

  EXPECT_TRUE(Trel::ends_with("setup.exe", ".exe"));
  EXPECT_FALSE(Trel::ends_with("setup.EXE", ".exe"));
  EXPECT_FALSE(Trel::ends_with("exe", ".exe"));
  EXPECT_TRUE(Trel::ends_with("abc", ""));
  EXPECT_TRUE(Trel::ends_with("setup.exe-tail", 9, ".exe"));  // pointer and length
  EXPECT_FALSE(Trel::ends_with(nullptr, 0, "x"));

  EXPECT_EQ(Trel::to_lower("AbC-\xC3\x84Z"), "abc-\xC3\x84z");
}

// The name is copied into the caller's buffer and the buffer is returned, and a null buffer gives
// null.
TEST(SingleInstanceName, FixedLockName) {
  char buffer[Trel::single_instance_name_size];
  EXPECT_EQ(Trel::single_instance_name(buffer), buffer);
  EXPECT_STREQ(buffer, "{8D8DE9CE-742D-4233-BBA5-CE4472EE145C}");
  EXPECT_EQ(Trel::single_instance_name(nullptr), nullptr);
}

}  // namespace
