#include "webapi/detail/json_read.h"

#include <limits>

namespace ClientRequest::detail {

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > limit) return std::nullopt;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

const rapidjson::Value* member(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

std::int64_t to_int64(const rapidjson::Value& v) {
  if (v.IsInt64()) return v.GetInt64();
  if (v.IsUint64()) return static_cast<std::int64_t>(v.GetUint64());
  if (v.IsString()) return parse_decimal({v.GetString(), v.GetStringLength()}).value_or(0);
  return 0;
}

std::string to_string(const rapidjson::Value& v) {
  if (v.IsString()) return {v.GetString(), v.GetStringLength()};
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  if (v.IsUint64()) return std::to_string(v.GetUint64());
  return {};
}

std::string get_string(const rapidjson::Value& object, const char* key) {
  const auto* v = member(object, key);
  return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

std::int32_t get_int(const rapidjson::Value& object, const char* key) {
  const auto* v = member(object, key);
  return v ? static_cast<std::int32_t>(to_int64(*v)) : 0;
}

std::int64_t get_int64(const rapidjson::Value& object, const char* key) {
  const auto* v = member(object, key);
  return v ? to_int64(*v) : 0;
}

std::uint64_t get_uint64(const rapidjson::Value& object, const char* key) {
  const auto* v = member(object, key);
  if (!v) return 0;
  if (v->IsUint64()) return v->GetUint64();
  return static_cast<std::uint64_t>(to_int64(*v));
}

bool get_bool(const rapidjson::Value& object, const char* key) {
  const auto* v = member(object, key);
  if (!v) return false;
  if (v->IsBool()) return v->GetBool();
  return to_int64(*v) != 0;
}

}  // namespace ClientRequest::detail
