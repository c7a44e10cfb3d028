#pragma once
// Lenient reads of a settings member: a missing member or one of another kind
// gives "", 0 or false; numbers and numeric text convert into each other.

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace core_detail {

// The member `name` of `object`; null when `object` is no object or lacks it.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name);

std::string json_string(const rapidjson::Value& object, const char* name);
std::int32_t json_int(const rapidjson::Value& object, const char* name);
bool json_bool(const rapidjson::Value& object, const char* name);

// The same conversions for a value itself.
std::string to_string(const rapidjson::Value& value);
std::int32_t to_int(const rapidjson::Value& value);

}  // namespace core_detail
