#pragma once
// The platform relay used by the local API ("/ApiRequest/...") and the
// platform's server time. Both are unsigned.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ClientRequest {

// The platform's Unix time in seconds ("InfoServiceUrl" +
// "/Info/GetServerTimeStamp"); 0 when no usable answer came.
std::int64_t GetServerUnixTime();

// GET / POST with the reply keys "result" and "data": the whole reply text
// when "result" is 1, else the empty text.
std::string ApiGetRequest(const std::string& url, std::string_view query);
std::string ApiPostRequest(const std::string& url, std::string_view body);

}  // namespace ClientRequest

// One relayed local request: "/GET/<path>?<query>" or "/POST/<path>?<query>"
// (the local path with "ApiRequest/" removed). The first verb segment is
// removed and the rest goes to "ApiRelayBaseUrl" as a GET with the query or
// as a POST of the form "data=<query>". Empty when neither verb is there.
std::string ForwardApiRequest(std::string_view text);

// The parts before and after the first "?"; both empty when there is none.
std::pair<std::string, std::string> SplitUrlQuery(std::string_view text);
