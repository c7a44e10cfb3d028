/*
 * Builds request bodies for the achievement service: AchievementServiceUrl reads the deployment's
 * origin and trims it, and json_object writes a compact object through rapidjson. Every member's
 * value goes out through a typed writer call, with strings escaped, rather than being spliced into
 * text.
 */
#include "gameservices/service_requests.h"

#include "foundation/deployment.h"
#include "foundation/deployment_keys.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace gameservices {

std::string AchievementServiceUrl() {
  // Every trailing "/" is stripped, e.g. "a/b//" becomes "a/b", so callers can append paths that
  // start with "/".
  std::string url = Trel::deployment::instance().get(Trel::keys::AchievementServiceUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string json_object(std::initializer_list<std::pair<std::string_view, json_value>> members,
                        std::string_view arrayMember) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  for (const auto& [name, value] : members) {
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    // The writer call is chosen by the variant's active type; the final branch handles bool.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>)
            writer.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
          else if constexpr (std::is_same_v<T, std::int64_t>)
            writer.Int64(v);
          else if constexpr (std::is_same_v<T, std::uint64_t>)
            writer.Uint64(v);
          else if constexpr (std::is_same_v<T, int>)
            writer.Int(v);
          else
            writer.Int(v ? 1 : 0);  // the service takes flags as 0 or 1
        },
        value);
  }
  // An empty arrayMember, the default, adds no array member.
  if (!arrayMember.empty()) {
    writer.Key(arrayMember.data(), static_cast<rapidjson::SizeType>(arrayMember.size()));
    writer.StartArray();
    writer.EndArray();
  }
  writer.EndObject();
  // The string is built from the buffer's pointer and explicit size.
  return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace gameservices
