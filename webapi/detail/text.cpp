/*
 * Percent-escapes the bytes a URL parser refuses and keeps every other byte, existing escapes and
 * reserved characters included, as it is.
 */
#include "webapi/detail/text.h"

namespace webapi::detail {
namespace {
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes the high nibble, then the low one.
void append_escape(std::string& out, unsigned char c, const char* digits) {
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0x0F];
}
}  // namespace

std::string escape_unsafe_url_bytes(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    // Space and below, DEL and above are escaped: byte 0xC3 becomes "%C3".
    if (c <= 0x20 || c >= 0x7F)
      append_escape(out, c, kUpperHex);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace webapi::detail
