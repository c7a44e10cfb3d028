/*
 * Percent-decoding of text and splitting of a raw query into decoded key-value pairs; the splitter
 * decodes each part after it is cut out.
 */
#include "foundation/http_query.h"

namespace Trel {
namespace {

// Gives -1 for a non-hex character, which leaves the "%" as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string http_percent_decode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the "%": "%41" (size 3, i 0) gives 'A', while a trailing "%4"
    // stays as is.
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2*16+15 = 47, which is "/".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_blank && c == '+' ? ' ' : c);
  }
  return out;
}

std::map<std::string, std::string, std::less<>> http_query_values(std::string_view raw_query) {
  std::map<std::string, std::string, std::less<>> values;
  while (!raw_query.empty()) {
    auto end = raw_query.find('&');
    auto part = raw_query.substr(0, end);
    // A trailing "&" leaves an empty rest, which ends the loop. An empty part, as in "a=1&&b=2",
    // has no "=" and is skipped.
    raw_query = end == std::string_view::npos ? std::string_view{} : raw_query.substr(end + 1);
    auto equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    // A query of this API is decoded the way libevent decodes it: "+" stays.
    values.emplace(http_percent_decode(part.substr(0, equals), false),
                   http_percent_decode(part.substr(equals + 1), false));
  }
  return values;
}

}  // namespace Trel
