#pragma once
// The request bodies of the info service, written by a JSON writer so that
// a text from a game (an achievement's API name) stays one member's value.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gameservices {

// The achievement service origin of the deployment, no trailing "/".
std::string AchievementServiceUrl();

using json_value = std::variant<std::string_view, std::int64_t, std::uint64_t, int, bool>;
// {"name":value,...} in the given order, no whitespace, then, when
// arrayMember is given, that member with an empty array.
std::string json_object(std::initializer_list<std::pair<std::string_view, json_value>> members,
                        std::string_view arrayMember = {});

}  // namespace gameservices
