#pragma once
// The reply bodies of the local API. The user-interface program parses them
// as they stand, so the odd forms stay: a result-and-data reply with an empty
// data text leaves nothing behind the colon.

#include <cstdint>
#include <string>
#include <string_view>

namespace localapi {

// {"result":%d,"data":%s}: data is a JSON text, inserted unchanged.
std::string FormatResultDataReply(std::int64_t result, std::string_view data);
// {"result":%d,"data":"%s"}: text, JSON-escaped (plain texts are unchanged).
std::string FormatResultTextReply(std::int64_t result, std::string_view text);
// {"sessionId":%d}
std::string FormatSessionIdReply(std::int64_t session_id);

}  // namespace localapi
