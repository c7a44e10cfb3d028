#pragma once
// Text helpers of the transport.

#include <string>
#include <string_view>

namespace webapi::detail {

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

}  // namespace webapi::detail
