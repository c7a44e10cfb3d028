#include "webapi/detail/text.h"

namespace ClientRequest::detail {
namespace {
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c, const char* digits) {
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0x0F];
}
}  // namespace

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string url_encode(std::string_view text, bool lower_hex) {
  const char* digits = lower_hex ? kLowerHex : kUpperHex;
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep)
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      append_escape(out, c, digits);
  }
  return out;
}

std::string escape_unsafe_url_bytes(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F)
      append_escape(out, c, kUpperHex);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace ClientRequest::detail
