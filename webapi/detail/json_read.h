#pragma once
// Decimal text as the platform writes numbers into texts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace webapi::detail {

// Leading blanks, an optional sign, digits up to the first other character.
// Empty when no digit came or the value does not fit in 64 bits: unlike the
// lenient getters, callers must be able to tell an overflow from a number.
std::optional<std::int64_t> parse_decimal(std::string_view text);

}  // namespace webapi::detail
