/*
 * Text helpers. leading_int64 reads a saturating decimal prefix, and split cuts text at a
 * separator. url_query builds a key map from split's pieces and reads numbers through
 * leading_int64. with_slash appends a folder separator.
 */
#include "core/detail/text_util.h"

#include <cctype>
#include <limits>

namespace core_detail {

std::int64_t leading_int64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number so that the minimum fits.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Overflow is tested before the step. value*10 - digit stays at or above lowest exactly when
    // value is at least (lowest + digit) / 10, because division truncating toward zero rounds this
    // negative bound up.
    if (value < (lowest + digit) / 10) {
      saturated = true;
      break;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? lowest : std::numeric_limits<std::int64_t>::max();
  if (negative) return value;
  // Negating lowest would overflow, so an unsigned magnitude of exactly 9223372036854775808
  // saturates to the maximum.
  return value == lowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0;
  // An empty separator never matches, so the whole text becomes one piece.
  for (std::size_t at; !separator.empty() && (at = text.find(separator, start)) != std::string_view::npos;) {
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // Example: "a,,b," split at "," gives "a", "", "b"; a lone "," gives one empty piece, because
  // the list would otherwise be empty.
  if (start < text.size() || pieces.empty()) pieces.emplace_back(text.substr(start));
  return pieces;
}

url_query::url_query(std::string_view query) {
  for (const std::string& piece : split(query, "&")) {
    auto eq = piece.find('=');
    if (eq == std::string::npos) continue;
    // try_emplace leaves an earlier value in place: in "a=1&a=2&b", key a is 1, and b, having no
    // "=", is skipped.
    values_.try_emplace(piece.substr(0, eq), piece.substr(eq + 1));
  }
}

bool url_query::get(const std::string& key, std::string* out) const {
  auto it = values_.find(key);
  if (out == nullptr || it == values_.end()) return false;
  *out = it->second;
  return true;
}

bool url_query::get_uint64(const std::string& key, std::uint64_t& out) const {
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  out = static_cast<std::uint64_t>(leading_int64(it->second));
  return true;
}

std::string with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder.push_back('/');
  return folder;
}

}  // namespace core_detail
