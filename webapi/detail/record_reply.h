#pragma once
// Reading platform replies without copying them, and replies whose data
// member is one record that its reader takes member by member (an app, a
// package): only the record's texts, numbers and booleans are read, so its
// arrays and objects need not be built. A hostile record of millions of tiny
// values then costs no more than its text, where a whole document would cost
// many times the reply.

#include "foundation/json.h"
#include "webapi/client_request.h"

#include <rapidjson/document.h>

#include <string>
#include <string_view>

namespace webapi::detail {

// Parses `text` as one JSON value into `doc` without recursion. The root and
// the root's first member named `dataKey` are built, each with its first
// 4096 members (a platform record has a few dozen; the rest are read past);
// every array or object inside them stands as a JSON null, which the lenient
// getters read as they read an array or object. Text nested deeper than
// Trel::json::kMaxDepth is refused. On an error `doc` is left null.
Trel::json::parse_error parse_record_reply(rapidjson::Document& doc, std::string_view text, const char* dataKey);

// How the data member of a reply is built.
enum class reply_data { whole, record };

// ClientRequest::EvaluateReply, taking the reply text over instead of a copy
// (it moves into the callbacks' record), its data built as `data` says. Once
// the callbacks have returned, the memory of a large reply goes back to the
// system.
ClientRequest::ResponseResult evaluate_reply(std::string reply, const char* codeKey, const char* dataKey,
                                             const ClientRequest::Callbacks& callbacks, bool null_data_is_no_response,
                                             reply_data data);

// ClientRequest::GetSystemSigned and GetUserSigned for a reply whose data is
// one record (reply_data::record).
ClientRequest::ResponseResult get_system_signed_record(const std::string& url, std::string_view query,
                                                       const ClientRequest::Callbacks& callbacks);
ClientRequest::ResponseResult get_user_signed_record(const std::string& url, std::string_view query,
                                                     const ClientRequest::Callbacks& callbacks);

}  // namespace webapi::detail
