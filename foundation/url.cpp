/*
 * Percent-encodes and decodes URL text and parses query strings into a key-ordered map. Both
 * encoders share one loop that differs only in its hex digit table, and the decoder reverses it.
 * url_query splits a query at "&", cuts each piece at its first "=", and stores the halves either
 * as given or decoded; try_emplace keeps a repeated key's first value.
 */
#include "foundation/url.h"

#include "foundation/text.h"

namespace Trel {
namespace {

std::string percent_encode(std::string_view text, const char* hex) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '_' || b == '.' || b == '~';
    if (kept) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low nibble: byte 0x2F gives "%2F" with the upper-case table and
      // "%2f" with the lower-case one.
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_encode(std::string_view text) { return percent_encode(text, "0123456789ABCDEF"); }

std::string url_encode_lower(std::string_view text) { return percent_encode(text, "0123456789abcdef"); }

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the two digits just used; the loop's own increment moves past them.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

url_query::url_query(std::string_view query) { add(query, false); }

url_query url_query::from_encoded(std::string_view query) {
  url_query q;
  q.add(query, true);
  return q;
}

void url_query::add(std::string_view query, bool decode) {
  for (const std::string& piece : split(query, "&")) {
    const std::size_t eq = piece.find('=');
    // "a=1&b&c=" keeps a with "1" and c with "", and drops b.
    if (eq == std::string::npos) continue;
    std::string_view key(piece.data(), eq);
    std::string_view value(piece.data() + eq + 1, piece.size() - eq - 1);
    if (decode)
      parameters_.try_emplace(url_decode(key), url_decode(value));
    else
      parameters_.try_emplace(std::string(key), value);
  }
}

bool url_query::get(std::string_view key, std::string* out) const {
  if (out == nullptr) return false;
  const auto it = parameters_.find(key);
  if (it == parameters_.end()) return false;
  *out = it->second;
  return true;
}

bool url_query::get_uint64(std::string_view key, std::uint64_t& out) const {
  const auto it = parameters_.find(key);
  if (it == parameters_.end()) return false;
  // A negative number wraps: "-1" gives 18446744073709551615.
  out = static_cast<std::uint64_t>(parse_int64(it->second));
  return true;
}

}  // namespace Trel
