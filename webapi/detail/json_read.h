#pragma once
// Lenient readers of reply members: a missing member or one of another kind
// reads as "", 0 or false; numbers and numeric text convert into each other.

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ClientRequest::detail {

// Decimal text as a number: leading blanks, an optional sign, digits up to
// the first other character. Empty when no digit came or the value overflows.
std::optional<std::int64_t> parse_decimal(std::string_view text);

const rapidjson::Value* member(const rapidjson::Value& object, const char* key);

std::string get_string(const rapidjson::Value& object, const char* key);
std::int32_t get_int(const rapidjson::Value& object, const char* key);
std::int64_t get_int64(const rapidjson::Value& object, const char* key);
std::uint64_t get_uint64(const rapidjson::Value& object, const char* key);
bool get_bool(const rapidjson::Value& object, const char* key);

// A value as text: a string as it is, an integer in decimal, else "".
std::string to_string(const rapidjson::Value& value);
std::int64_t to_int64(const rapidjson::Value& value);

}  // namespace ClientRequest::detail
