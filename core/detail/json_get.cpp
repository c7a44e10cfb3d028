/*
 * Looks up object members by exact name and converts them leniently. member scans the members in
 * order, and the json_* readers pass what it finds to to_string, to_int or a boolean test. A
 * missing member or an unconvertible kind gives "", 0 or false.
 */
#include "core/detail/json_get.h"

#include "core/detail/text_util.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace core_detail {

const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  // Lengths are compared before the bytes, so a stored name with an embedded NUL never matches a C
  // string that is a prefix of it.
  const auto length = static_cast<rapidjson::SizeType>(std::strlen(name));
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    if (it->name.GetStringLength() == length && std::memcmp(it->name.GetString(), name, length) == 0) {
      return &it->value;
    }
  }
  return nullptr;
}

std::string to_string(const rapidjson::Value& value) {
  if (value.IsString()) return std::string(value.GetString());  // up to the first NUL
  // Integers become decimal text; booleans, doubles, arrays and objects give an empty string.
  if (value.IsInt()) return std::to_string(value.GetInt());
  if (value.IsUint()) return std::to_string(value.GetUint());
  return {};
}

std::int32_t to_int(const rapidjson::Value& value) {
  // Numeric text is read by leading_int64 and clamped into 32 bits: "  99999999999abc" gives
  // 2147483647.
  if (value.IsString()) {
    auto wide = leading_int64(value.GetString());
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(wide, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }
  if (value.IsInt64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.GetInt64()));
  if (value.IsUint64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.GetUint64()));
  return 0;
}

std::string json_string(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* v = member(object, name);
  return v ? to_string(*v) : std::string();
}

std::int32_t json_int(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* v = member(object, name);
  return v ? to_int(*v) : 0;
}

bool json_bool(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* v = member(object, name);
  if (v == nullptr) return false;
  // Only booleans and integers count: a string such as "true", or a double, gives false.
  if (v->IsBool()) return v->GetBool();
  if (v->IsInt64()) return v->GetInt64() != 0;
  if (v->IsUint64()) return v->GetUint64() != 0;
  return false;
}

}  // namespace core_detail
