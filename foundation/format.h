#pragma once
// Trel::sprintf: the printf-style formatter of the client core.
//
// Every "%" and the one character after it take the next argument, whatever
// that character is, and write the argument by its own type: integers in
// decimal (64-bit values whole), bool as "1"/"0", texts as they are,
// floating-point numbers as a default text stream would (6 significant
// digits), anything else through its stream insertion. "%%" writes "%".
// Exactly one character is consumed after "%": "%5d" with 42 gives "42d",
// "%llu" with 7 gives "7lu". Formats that need real printf conversions go to
// fmt::sprintf instead; the two languages do not mix.
//
// Nothing is escaped. A value placed inside a JSON text must go through
// Trel::json::escape (foundation/json.h) or a JSON writer.
//
// Errors: a conversion with no argument left throws std::runtime_error
// "invalid format string: missing arguments"; arguments left over at the end
// throw std::logic_error "extra arguments provided to sprintf". A format given
// as a string literal (or a constexpr character array) is counted at compile
// time, so with literals both errors become compile errors; a format given as
// a pointer (for example std::string::c_str()) or a writable buffer is
// checked at run time. A `static const char[]` format must be constexpr.

#include <charconv>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace Trel {
namespace detail {

// The number of arguments a format takes: one per "%" + character ("%" before
// the terminating NUL included), none for "%%". Stops at the first NUL, as the
// run-time walk does.
constexpr std::size_t count_format_arguments(const char* s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n && s[i] != '\0'; ++i) {
    if (s[i] != '%') continue;
    if (i + 1 < n && s[i + 1] == '%') {
      ++i;
      continue;
    }
    ++count;
    if (i + 1 >= n || s[i + 1] == '\0') break;
    ++i;
  }
  return count;
}

// Reached only when a literal format and the argument list disagree: calling a
// non-constexpr function from a consteval constructor stops the compilation.
inline void format_argument_count_does_not_match_arguments() {}

[[noreturn]] inline void throw_missing_arguments() {
  throw std::runtime_error("invalid format string: missing arguments");
}
[[noreturn]] inline void throw_extra_arguments() {
  throw std::logic_error("extra arguments provided to sprintf");
}

template <class P>
concept format_pointer = std::is_same_v<P, const char*> || std::is_same_v<P, char*>;

template <class T>
concept stream_insertable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
inline constexpr bool is_char_like =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

// Character types a narrow text stream refuses to write.
template <class T>
inline constexpr bool is_wide_char = std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                                     std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
std::size_t size_hint(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>)
    return v.size();
  else
    return 20;
}

// Writes one argument exactly as a default std::ostringstream would.
template <class T>
void append_argument(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? '1' : '0';
  } else if constexpr (is_char_like<U>) {
    out += static_cast<char>(v);
  } else if constexpr (std::is_integral_v<U> && !is_wide_char<U>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<U>) {
    // A default stream writes "%g" with precision 6; to_chars "general" with
    // precision 6 gives the same text, without the locale and stream costs.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_array_v<U> && is_char_like<std::remove_cv_t<std::remove_extent_t<U>>>) {
    // A character array stops at its first NUL and never reads past its end.
    const char* p = reinterpret_cast<const char*>(v);
    out.append(p, ::strnlen(p, std::extent_v<U>));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    // A null pointer writes nothing (a stream would fail for the rest of the text).
    if (v != nullptr) out.append(v);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    out.append(v.data(), v.size());
  } else {
    static_assert(stream_insertable<U>, "Trel::sprintf: the argument type cannot be written to a text stream");
    std::ostringstream os;
    os << v;
    out += std::move(os).str();
  }
}

// Copies the format up to its next conversion and writes `arg` there; advances `p`
// past the conversion character (or to the terminating NUL when "%" is last).
template <class T>
void format_step(std::string& out, const char*& p, const T& arg) {
  for (;;) {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.append(p);
      throw_extra_arguments();
    }
    out.append(p, percent);
    if (percent[1] == '%') {
      out += '%';
      p = percent + 2;
      continue;
    }
    append_argument(out, arg);
    p = percent[1] == '\0' ? percent + 1 : percent + 2;
    return;
  }
}

// Copies the rest of the format once every argument is written.
inline void format_tail(std::string& out, const char* p) {
  for (;;) {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.append(p);
      return;
    }
    if (percent[1] != '%') throw_missing_arguments();
    out.append(p, percent + 1);
    p = percent + 2;
  }
}

}  // namespace detail

// The format of one Trel::sprintf call. A string literal is checked against the
// argument count at compile time; a `const char*` is taken as it is.
template <class... Args>
class format_string {
 public:
  template <std::size_t N>
  consteval format_string(const char (&literal)[N]) : text_(literal) {
    if (detail::count_format_arguments(literal, N) != sizeof...(Args))
      detail::format_argument_count_does_not_match_arguments();
  }

  template <class P>
    requires detail::format_pointer<P>
  format_string(const P& text) : text_(text) {}

  // A writable buffer is filled at run time, so it is checked at run time.
  template <std::size_t N>
  format_string(char (&buffer)[N]) : text_(buffer) {}

  const char* get() const { return text_; }

 private:
  const char* text_;
};

template <class... Args>
std::string sprintf(std::type_identity_t<format_string<Args...>> format, Args&&... args) {
  const char* p = format.get() != nullptr ? format.get() : "";
  std::string out;
  out.reserve(std::strlen(p) + (std::size_t{0} + ... + detail::size_hint(args)));
  (detail::format_step(out, p, args), ...);
  detail::format_tail(out, p);
  return out;
}

}  // namespace Trel
