/*
 * Reads an optional sign and the digits after leading spaces into a signed 64-bit value, giving an
 * empty result when no digit follows.
 */
#include "webapi/detail/json_read.h"

#include <limits>

namespace webapi::detail {

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // A sign with no digit after it, only spaces, or any other first character gives an empty
  // result: "-" and " x" both fail.
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  // Negatives may reach 2^63 in magnitude and positives 2^63-1, the two ends of the int64 range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > limit) return std::nullopt;
  }
  // Unsigned 0 - value, cast back, gives the negative; a magnitude of 2^63 becomes the int64
  // minimum.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace webapi::detail
