// Request bodies of any bytes through json_document and the getters, and
// escaped text back through a parser: nothing may crash and escaping must
// round-trip.
#include "foundation/json.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {
// Aborting makes the fuzzer keep the input as a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

// Non-object roots are skipped. Each member name is fed to every getter, so values of the wrong
// type go through each reader, and each value is written back out with to_string.
void read_all(const rapidjson::Value& object) {
  if (!object.IsObject()) return;
  for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
    const std::string name(it->name.GetString());
    Trel::json::get_string(object, name.c_str());
    Trel::json::get_int(object, name.c_str());
    Trel::json::get_int64(object, name.c_str());
    Trel::json::get_uint64(object, name.c_str());
    Trel::json::get_bool(object, name.c_str());
    Trel::json::to_string(it->value);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Trel::json_document doc(text);
  std::string s;
  std::int32_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
  const bool parsed = doc.parsed();
  // Each getter's result must equal parsed(), whether or not the member exists or has that type.
  require(doc.get_string("appId", s) == parsed);
  require(doc.get_int("appId", i) == parsed);
  require(doc.get_uint64("id", u) == parsed);
  require(doc.get_bool("flag", b) == parsed);
  doc.find_member("data");
  if (parsed) read_all(doc.root());

  // Any bytes, including NUL and invalid UTF-8, must escape into a JSON string that rapidjson
  // accepts and that decodes to the same length and bytes; memcmp is skipped for size 0.
  const std::string quoted = "\"" + Trel::json::escape(text) + "\"";
  rapidjson::Document back;
  require(!back.Parse(quoted.c_str(), quoted.size()).HasParseError());
  require(back.IsString() && back.GetStringLength() == size &&
          (size == 0 || std::memcmp(back.GetString(), data, size) == 0));
  return 0;
}
