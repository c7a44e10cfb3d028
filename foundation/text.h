#pragma once
// Text helpers: code-page conversions, numeric text, splitting, path texts.
//
// On this platform the file functions take UTF-8, so the "ANSI" code page of
// the file functions is UTF-8: the ansi_* conversions are the UTF-8 ones, and
// ansi_to_utf8 only repairs invalid input. Wide strings hold one code point
// per wchar_t (UTF-32); they exist only for interfaces that need them.
//
// Conversions never throw on bad input: an invalid UTF-8 sequence and a wide
// character that is not a Unicode scalar value each become U+FFFD, and every
// conversion stops at the first NUL of its input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Trel {

std::wstring utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::wstring_view wide);
std::wstring ansi_to_wide(std::string_view ansi);
std::string wide_to_ansi(std::wstring_view wide);
std::string ansi_to_utf8(std::string_view ansi);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The decimal number at the start of a text, as the C library's atoi reads it:
// leading white space skipped, one optional sign, digits up to the first other
// character; 0 when no digit comes first ("12abc" gives 12, "abc" 0). A number
// out of range gives the largest or smallest value of the type.
std::int64_t parse_int64(std::string_view text);
std::int32_t parse_int32(std::string_view text);

// The pieces of `text` between the matches of the regular expression
// `separator` (ECMAScript grammar), empty pieces included, except that a
// trailing empty piece is dropped: "a,,b" -> a,"",b; "a,b," -> a,b;
// "a,b,," -> a,b,""; "" -> nothing. An invalid pattern throws std::regex_error.
// A single literal character (or an escaped one such as "\.") is split
// without the regular-expression engine, with the same results.
std::vector<std::string> split(std::string_view text, std::string_view separator);

// Every occurrence of `what` replaced by `with`, searching on after each
// inserted text; an empty `what` leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with);

// Byte-wise, letter case counts; false when the suffix is longer than the text.
bool ends_with(const char* text, std::size_t length, const char* suffix);
bool ends_with(std::string_view text, std::string_view suffix);

// Only "A" to "Z" change.
std::string to_lower(std::string text);

// Folder texts end with the separator: appends "/" unless the path is empty or
// already ends with "/" or "\". Changes `path` and returns a copy of it.
std::string append_backslash(std::string& path);

// The part of a path or URL after its last "/" (every "\" counts as "/");
// the whole text when there is none, "" when it ends with "/".
std::string get_file_name(std::string_view path);

// The name of the client core's single-instance lock.
inline constexpr std::size_t single_instance_name_size = 260;
// Copies the name into `buffer` (at least single_instance_name_size chars)
// and returns it; null for a null buffer.
char* single_instance_name(char* buffer);

}  // namespace Trel
