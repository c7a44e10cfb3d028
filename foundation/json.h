#pragma once
// Lenient JSON getters over RapidJSON values.
//
// A getter never throws and never fails: a missing member, a member of another
// kind or a value that is not an object gives "", 0 or false; numbers and
// numeric texts convert into each other:
//
//   member kind               text          int32 / int64 / uint64              bool
//   string                    its text*     leading decimal number (saturated)  false
//   integer                   decimal       the value (int32: its low 32 bits;  true when not 0
//                                           negative -> uint64 two's complement)
//   true / false              ""            0                                   true / false
//   floating point, null,     ""            0                                   false
//   object, array
//
// (* up to its first NUL character.) When an object holds a name twice the
// first member counts. Only the first NUL-terminated part of a name is used.

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Trel::json {

// Deepest nesting of arrays and objects read from outside. No document this
// system reads comes close, and RapidJSON's copies and writers recurse.
constexpr std::size_t kMaxDepth = 128;

enum class parse_error { none, not_json, too_deep };

// Parses the whole text as one JSON value without recursion (text after the
// value is an error), refusing a text nested deeper than max_depth before
// parsing it. On an error the document is left null. Every reader of JSON
// from outside (request bodies, platform replies, files) parses with it.
parse_error parse(rapidjson::Document& doc, std::string_view text, std::size_t max_depth = kMaxDepth);

std::string to_string(const rapidjson::Value& value);
std::int32_t to_int(const rapidjson::Value& value);
std::int64_t to_int64(const rapidjson::Value& value);
std::uint64_t to_uint64(const rapidjson::Value& value);
bool to_bool(const rapidjson::Value& value);

// The member `name` of `object`; null when `object` is not an object or has no
// such member (the first of several with that name).
const rapidjson::Value* find(const rapidjson::Value& object, const char* name);

std::string get_string(const rapidjson::Value& object, const char* name);
std::int32_t get_int(const rapidjson::Value& object, const char* name);
std::int64_t get_int64(const rapidjson::Value& object, const char* name);
std::uint64_t get_uint64(const rapidjson::Value& object, const char* name);
bool get_bool(const rapidjson::Value& object, const char* name);

// The text as the inside of a JSON string: '"' and '\' escaped, control
// characters as \n, \t, ... or \u00XX; every other byte unchanged. For texts
// placed between quotes of a hand-written JSON format:
//   Trel::sprintf("{\"name\":\"%s\"}", Trel::json::escape(name))
std::string escape(std::string_view text);

}  // namespace Trel::json

namespace Trel {

// A request body parsed once. `parsed()` is false when the text is not JSON or
// is the JSON null; then every getter returns false and leaves `out` as it was,
// so out-parameters that hold the caller's defaults keep them. Otherwise the
// getters return true and write the member converted as above (the default when
// the member is missing or the root is not an object).
class json_document {
 public:
  explicit json_document(std::string_view text);

  json_document(const json_document&) = delete;
  json_document& operator=(const json_document&) = delete;

  bool parsed() const { return parsed_; }
  const rapidjson::Value& root() const { return doc_; }

  bool get_string(const std::string& name, std::string& out) const;
  bool get_int(const std::string& name, std::int32_t& out) const;
  bool get_uint64(const std::string& name, std::uint64_t& out) const;
  bool get_bool(const std::string& name, bool& out) const;

  // The root's member of that name, null when there is none (or the root is
  // not an object).
  const rapidjson::Value* find_member(const std::string& name) const;

 private:
  rapidjson::Document doc_;
  bool parsed_ = false;
};

}  // namespace Trel
