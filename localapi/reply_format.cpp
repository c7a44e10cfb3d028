#include "localapi/reply_format.h"

#include <fmt/format.h>

namespace Ravo::localapi {

std::string FormatResultDataReply(std::int64_t result, std::string_view data) {
  return fmt::format("{{\"result\":{},\"data\":{}}}", result, data);
}

std::string FormatResultTextReply(std::int64_t result, std::string_view text) {
  return fmt::format("{{\"result\":{},\"data\":\"{}\"}}", result, json_escape(text));
}

std::string FormatSessionIdReply(std::int64_t session_id) {
  return fmt::format("{{\"sessionId\":{}}}", session_id);
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace Ravo::localapi
