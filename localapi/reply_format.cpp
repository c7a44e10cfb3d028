/*
 * Formats the three reply bodies with fmt. Only the text form escapes its argument; the data form
 * inserts data as it is, so an empty data gives {"result":1,"data":}.
 */
#include "localapi/reply_format.h"

#include <fmt/format.h>

#include "foundation/json.h"

namespace localapi {

std::string FormatResultDataReply(std::int64_t result, std::string_view data) {
  return fmt::format("{{\"result\":{},\"data\":{}}}", result, data);
}

std::string FormatResultTextReply(std::int64_t result, std::string_view text) {
  return fmt::format("{{\"result\":{},\"data\":\"{}\"}}", result, Trel::json::escape(text));
}

std::string FormatSessionIdReply(std::int64_t session_id) {
  return fmt::format("{{\"sessionId\":{}}}", session_id);
}

}  // namespace localapi
