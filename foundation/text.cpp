/*
 * Converts between UTF-8 and wide text, where the ansi functions also treat their input as UTF-8.
 * Every conversion stops at the first NUL and replaces each invalid sequence with U+FFFD, using
 * one decoder that consumes the longest valid prefix of a bad sequence. split scans for a single
 * character when the separator is one literal character, and otherwise walks a std::regex; both
 * give the same pieces. The rest are saturating integer parsing, ASCII-only string helpers, path
 * helpers and a fixed single-instance name written into a caller's buffer.
 */
#include "foundation/text.h"

#include <cstring>
#include <limits>
#include <optional>
// g++ 12 warns, wrongly, about std::function members inside std::regex's
// compiler once sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif

namespace Trel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lies above every code point, so it can never equal a value that was really decoded.
constexpr char32_t kInvalid = 0x110000;  // beyond every code point

// With no NUL, find gives npos and substr keeps the whole view.
std::string_view up_to_nul(std::string_view s) { return s.substr(0, s.find('\0')); }
std::wstring_view up_to_nul(std::wstring_view s) { return s.substr(0, s.find(L'\0')); }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point at s[i]. On an invalid sequence gives kInvalid and
// consumes its maximal valid prefix (at least one byte), as the common
// decoders do, so one bad byte never swallows the good text after it.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  // The caller guarantees i < s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  // Only the second byte of a sequence has a narrowed range; the later bytes need only be
  // continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong two-byte forms, so they go to the else branch, along with
  // F5 to FF and stray continuation bytes. Each of these consumes one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 80 80 would be an overlong form of a code point that fits in two bytes, so E0 needs a
    // second byte from A0 to BF.
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kInvalid;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      // A sequence cut short by the end consumes everything seen so far and gives a single
      // replacement, so "\xE4\xB8" gives one.
      i = j;
      return kInvalid;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const bool ok = k == 0 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) {
      // The offending byte is not consumed, so the next call decodes it afresh. "\xED\xA0\x80"
      // gives three replacements: A0 is above 9F, so ED alone is consumed, then A0 and 80 are each
      // lone continuation bytes.
      i = j;
      return kInvalid;
    }
    // For C3 A4, cp starts at 3, and (3 << 6) | 0x24 gives 0xE4.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

char32_t decode_or_replace(std::string_view s, std::size_t& i) {
  const char32_t cp = decode_utf8(s, i);
  return cp == kInvalid ? kReplacement : cp;
}

// The callers pass only code points up to U+10FFFF that are not surrogates.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A single character that a regular expression would match literally: a plain
// character, or a special one escaped with "\" (such as "\." for a dot).
std::optional<char> literal_separator(std::string_view pattern) {
  static constexpr std::string_view special = "^$\\.*+?()[]{}|";
  // "," gives ','. A lone "." is special, so it goes to the regex path, where it matches any
  // character.
  if (pattern.size() == 1 && special.find(pattern[0]) == std::string_view::npos) return pattern[0];
  if (pattern.size() == 2 && pattern[0] == '\\' && special.find(pattern[1]) != std::string_view::npos)
    return pattern[1];
  return std::nullopt;
}

// Matches a space and tab, newline, vertical tab, form feed and carriage return.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::wstring utf8_to_wide(std::string_view utf8) {
  utf8 = up_to_nul(utf8);
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out += static_cast<wchar_t>(decode_or_replace(utf8, i));
  return out;
}

std::string wide_to_utf8(std::wstring_view wide) {
  wide = up_to_nul(wide);
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    auto cp = static_cast<char32_t>(wide[i]);
    // A UTF-16 surrogate pair (text that came through a 16-bit interface) is
    // joined; a lone surrogate is not a character.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
      const auto low = static_cast<char32_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83C with DFAE gives 0x10000 + (0x3C << 10) + 0x3AE = 0x1F3AE.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // This also catches a high surrogate that did not get a low partner.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    append_utf8(out, cp);
  }
  return out;
}

std::wstring ansi_to_wide(std::string_view ansi) { return utf8_to_wide(ansi); }

std::string wide_to_ansi(std::wstring_view wide) { return wide_to_utf8(wide); }

std::string ansi_to_utf8(std::string_view ansi) {
  ansi = up_to_nul(ansi);
  // Valid input is copied unchanged; anything else is rebuilt code point by code point.
  if (is_valid_utf8(ansi)) return std::string(ansi);
  std::string out;
  // The extra room is there because each bad byte grows to three bytes of U+FFFD.
  out.reserve(ansi.size() + 8);
  for (std::size_t i = 0; i < ansi.size();) append_utf8(out, decode_or_replace(ansi, i));
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (decode_utf8(text, i) == kInvalid) return false;
  return true;
}

std::int64_t parse_int64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The largest allowed magnitude is 2^63 for a negative number, so INT64_MIN can be reached, and
  // 2^63 - 1 otherwise.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // This checks magnitude * 10 + digit > limit without overflowing. For a positive value with
    // magnitude 922337203685477580, the digit 7 still fits, but the digit 8 gives (limit - 8) / 10
    // = 922337203685477579, which is smaller than the magnitude, so the result saturates.
    if (magnitude > (limit - digit) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    magnitude = magnitude * 10 + digit;
  }
  // Unsigned negation wraps, and the conversion to int64 is modular in C++20, so a magnitude of
  // 2^63 becomes INT64_MIN.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::int32_t parse_int32(std::string_view text) {
  const std::int64_t v = parse_int64(text);
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  // Empty text returns before either path, so the result is always empty.
  if (text.empty()) return pieces;
  if (const auto c = literal_separator(separator)) {
    std::size_t start = 0;
    for (std::size_t hit; (hit = text.find(*c, start)) != std::string_view::npos; start = hit + 1)
      pieces.emplace_back(text.substr(start, hit - start));
    // The rest is added only when it is not empty, which matches the regex path dropping an empty
    // rest.
    if (start < text.size()) pieces.emplace_back(text.substr(start));
    return pieces;
  }
  // The pattern is compiled on every call, and an invalid one throws std::regex_error.
  const std::regex pattern(separator.begin(), separator.end());
  // Submatch -1 yields the text between matches and drops an empty rest.
  std::cregex_token_iterator it(text.data(), text.data() + text.size(), pattern, -1), end;
  for (; it != end; ++it) pieces.emplace_back(it->first, it->second);
  return pieces;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  // An empty search text would match at every position, so the text comes back unchanged.
  if (what.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Scanning resumes after the match, so inserted text is never searched again.
  for (std::size_t hit; (hit = text.find(what, start)) != std::string_view::npos; start = hit + what.size()) {
    out.append(text.substr(start, hit - start));
    out.append(with);
  }
  out.append(text.substr(start));
  return out;
}

bool ends_with(const char* text, std::size_t length, const char* suffix) {
  // A null text or suffix gives false whatever the length.
  if (text == nullptr || suffix == nullptr) return false;
  return ends_with(std::string_view(text, length), std::string_view(suffix));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // Checking the sizes first keeps substr's start within the text.
  return suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Bytes from 0x80 up are left alone, so UTF-8 multi-byte characters pass through unchanged.
std::string to_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string append_backslash(std::string& path) {
  // Adds "/" even to a path written with backslashes, and leaves an empty path empty.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path;
}

std::string get_file_name(std::string_view path) {
  // With no separator the whole path is the name; a trailing separator gives empty text.
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

char* single_instance_name(char* buffer) {
  static constexpr char kName[] = "{8D8DE9CE-742D-4233-BBA5-CE4472EE145C}";
  // The name, with its terminating NUL, must fit in single_instance_name_size.
  static_assert(sizeof kName <= single_instance_name_size);
  if (buffer == nullptr) return nullptr;
  // The NUL is copied too, so the buffer must hold at least single_instance_name_size bytes.
  std::memcpy(buffer, kName, sizeof kName);
  return buffer;
}

}  // namespace Trel
