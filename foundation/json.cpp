/*
 * Parses JSON from outside in two passes and reads its members leniently. A byte scan first
 * refuses text nested past the depth cap, then RapidJSON parses without recursion, and any error
 * leaves the document null. The to_* converters turn any value into a string, integer or bool,
 * falling back to "", 0 or false. Each get_* pairs find with a converter, and json_document parses
 * once, in its constructor.
 */
#include "foundation/json.h"

#include "foundation/text.h"

#include <cstring>

namespace Trel::json {

namespace {

// Counts only brackets outside string literals, and skips the character after a backslash so an
// escaped quote does not end a string. A closer at depth 0 is ignored rather than letting depth go
// negative, and unbalanced text is left for the parser to reject. With max_depth 2, "[[[" returns
// true at its third bracket.
bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

parse_error parse(rapidjson::Document& doc, std::string_view text, std::size_t max_depth) {
  if (nests_deeper_than(text, max_depth)) {
    doc.SetNull();
    return parse_error::too_deep;
  }
  // An empty view may carry a null data pointer, so a literal "" is passed instead. The length
  // form of Parse reads exactly text.size() bytes, so the view need not end in a NUL.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.empty() ? "" : text.data(), text.size());
  if (doc.HasParseError()) {
    doc.SetNull();
    return parse_error::not_json;
  }
  return parse_error::none;
}

std::string to_string(const rapidjson::Value& value) {
  if (value.IsString()) return std::string(value.GetString());  // up to the first NUL
  // Every integer prints, 64-bit ids and millisecond times included.
  if (value.IsInt()) return std::to_string(value.GetInt());
  if (value.IsUint()) return std::to_string(value.GetUint());
  if (value.IsInt64()) return std::to_string(value.GetInt64());
  if (value.IsUint64()) return std::to_string(value.GetUint64());
  return {};
}

std::int64_t to_int64(const rapidjson::Value& value) {
  if (value.IsString()) return parse_int64(value.GetString());
  if (value.IsInt64()) return value.GetInt64();
  // A value above INT64_MAX wraps to a negative number here; to_uint64 casts it back to the same
  // bits.
  if (value.IsUint64()) return static_cast<std::int64_t>(value.GetUint64());
  return 0;
}

std::int32_t to_int(const rapidjson::Value& value) {
  if (value.IsString()) return parse_int32(value.GetString());
  // Integers keep their low 32 bits, read as signed.
  if (value.IsInt64() || value.IsUint64())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(to_int64(value)));
  return 0;
}

std::uint64_t to_uint64(const rapidjson::Value& value) {
  // Going through to_int64 lets numeric strings count too; -1 comes out as 18446744073709551615.
  return static_cast<std::uint64_t>(to_int64(value));
}

bool to_bool(const rapidjson::Value& value) {
  if (value.IsBool()) return value.GetBool();
  // A floating-point member such as 1.5 is neither Int64 nor Uint64, so it gives false.
  if (value.IsInt64()) return value.GetInt64() != 0;
  if (value.IsUint64()) return value.GetUint64() != 0;
  return false;
}

const rapidjson::Value* find(const rapidjson::Value& object, const char* name) {
  if (name == nullptr || !object.IsObject()) return nullptr;
  // Keys are matched by length and bytes, not strcmp, so a key with an embedded NUL never matches
  // a shorter name. The loop returns at the first match, so the first of several members with the
  // same name wins.
  const std::size_t length = std::strlen(name);
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const auto& key = it->name;
    if (key.GetStringLength() == length && std::memcmp(key.GetString(), name, length) == 0) return &it->value;
  }
  return nullptr;
}

std::string get_string(const rapidjson::Value& object, const char* name) {
  const auto* v = find(object, name);
  return v != nullptr ? to_string(*v) : std::string();
}

std::int32_t get_int(const rapidjson::Value& object, const char* name) {
  const auto* v = find(object, name);
  return v != nullptr ? to_int(*v) : 0;
}

std::int64_t get_int64(const rapidjson::Value& object, const char* name) {
  const auto* v = find(object, name);
  return v != nullptr ? to_int64(*v) : 0;
}

std::uint64_t get_uint64(const rapidjson::Value& object, const char* name) {
  const auto* v = find(object, name);
  return v != nullptr ? to_uint64(*v) : 0;
}

bool get_bool(const rapidjson::Value& object, const char* name) {
  const auto* v = find(object, name);
  return v != nullptr && to_bool(*v);
}

std::string escape(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace Trel::json

namespace Trel {

json_document::json_document(std::string_view text) {
  // A body nested without end reads as no JSON at all.
  parsed_ = json::parse(doc_, text) == json::parse_error::none && !doc_.IsNull();
}

const rapidjson::Value* json_document::find_member(const std::string& name) const {
  return json::find(doc_, name.c_str());
}

bool json_document::get_string(const std::string& name, std::string& out) const {
  // The early return leaves out untouched, so a caller's default survives a failed parse. After a
  // good parse out is always written, with "" when the member is missing.
  if (!parsed_) return false;
  out = json::get_string(doc_, name.c_str());
  return true;
}

bool json_document::get_int(const std::string& name, std::int32_t& out) const {
  if (!parsed_) return false;
  out = json::get_int(doc_, name.c_str());
  return true;
}

bool json_document::get_uint64(const std::string& name, std::uint64_t& out) const {
  if (!parsed_) return false;
  out = json::get_uint64(doc_, name.c_str());
  return true;
}

bool json_document::get_bool(const std::string& name, bool& out) const {
  if (!parsed_) return false;
  out = json::get_bool(doc_, name.c_str());
  return true;
}

}  // namespace Trel
