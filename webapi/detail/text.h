#pragma once
// Small text helpers of the request code: case folding and percent-encoding
// in the exact forms the platform checks signatures over.

#include <string>
#include <string_view>

namespace ClientRequest::detail {

// ASCII letters to lower case; every other byte unchanged.
std::string to_lower(std::string_view text);

// Percent-encoding of a value for a query or form: letters, digits, "-",
// "_", "." and "~" kept, blank as "+", every other byte as "%" and two
// hexadecimal digits (upper case unless lower_hex).
std::string url_encode(std::string_view text, bool lower_hex = false);

// Makes an address acceptable to libcurl without changing its meaning:
// blanks, control bytes and bytes above 0x7E (which its parser refuses)
// become "%XX"; everything else, reserved characters and existing escapes
// included, stays as it is.
std::string escape_unsafe_url_bytes(std::string_view url);

// The text up to its first NUL byte.
inline std::string_view up_to_nul(std::string_view text) {
  auto nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace ClientRequest::detail
