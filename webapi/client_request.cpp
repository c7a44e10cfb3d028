#include "webapi/client_request.h"

#include "foundation/json.h"
#include "foundation/log.h"
#include "platform/memory.h"
#include "webapi/detail/json_read.h"
#include "webapi/detail/record_reply.h"
#include "webapi/net_visit.h"

#include <limits>
#include <mutex>
#include <optional>

namespace ClientRequest {
namespace {

constexpr std::int32_t kNoCode = 2147483647;

// From this size on, the memory of a reply is handed back to the system once
// the reply is done with: the C library would keep it, on the heap of
// whichever thread asked, for the rest of the run.
constexpr std::size_t kLargeReplyBytes = 1u << 20;

// The code member as a 32-bit number; empty when it does not fit.
std::optional<std::int32_t> read_code(const rapidjson::Value& v) {
  std::int64_t wide = 0;
  if (v.IsInt64()) {
    wide = v.GetInt64();
  } else if (v.IsUint64()) {
    return std::nullopt;
  } else if (v.IsString()) {
    auto parsed = webapi::detail::parse_decimal({v.GetString(), v.GetStringLength()});
    if (!parsed && v.GetStringLength() > 0) {
      // "abc" reads as 0 like any text without digits; an overflowing number is unusable
      std::string_view t(v.GetString(), v.GetStringLength());
      if (t.find_first_of("0123456789") != std::string_view::npos) return std::nullopt;
    }
    wide = parsed.value_or(0);
  } else {
    return 0;  // true, false, null, reals, arrays and objects read as 0
  }
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(wide);
}

ResponseResult evaluate(std::string reply, const char* codeKey, const char* dataKey, const Callbacks& callbacks,
                        bool null_data_is_no_response, webapi::detail::reply_data as) {
  if (reply.empty()) return callbacks.onNoResponse();
  // A reply may nest without end: it is parsed without recursion and refused
  // past a depth bound, and its data member is moved into place, not copied.
  Response response;
  rapidjson::Document& doc = response.data;
  // Text after the one value is an error too.
  const auto parsed = as == webapi::detail::reply_data::record
                          ? webapi::detail::parse_record_reply(doc, reply, dataKey)
                          : Trel::json::parse(doc, reply);
  if (parsed == Trel::json::parse_error::too_deep) {
    Trel::log::warning("webapi", "a {}-byte reply nested too deeply was refused", reply.size());
  }
  if (parsed != Trel::json::parse_error::none || !doc.IsObject()) return callbacks.onNoResponse();
  const auto* code_member = Trel::json::find(doc, codeKey);
  if (!code_member) return callbacks.onNoResponse();
  auto code = read_code(*code_member);
  if (!code || *code == kNoCode) return callbacks.onNoResponse();
  auto* data_member = const_cast<rapidjson::Value*>(Trel::json::find(doc, dataKey));
  if (!data_member) return callbacks.onNoResponse();
  if (null_data_is_no_response && data_member->IsNull()) return callbacks.onNoResponse();

  response.code = *code;
  response.text = std::move(reply);
  rapidjson::Value data;
  data.Swap(*data_member);
  // The old root stays in the document's pool, which frees it without a walk.
  static_cast<rapidjson::Value&>(doc).Swap(data);
  return *code == 1 ? callbacks.onSuccess(response) : callbacks.onFailure(response);
}

}  // namespace

ResponseResult EvaluateReply(const std::string& reply, const char* codeKey, const char* dataKey,
                             const Callbacks& callbacks, bool null_data_is_no_response) {
  return webapi::detail::evaluate_reply(reply, codeKey, dataKey, callbacks, null_data_is_no_response,
                                        webapi::detail::reply_data::whole);
}

ResponseResult GetRequest(const std::string& url, std::string_view query, const char* codeKey, const char* dataKey,
                          const Callbacks& callbacks) {
  NetVisit visit;
  return webapi::detail::evaluate_reply(visit.get(url, query), codeKey, dataKey, callbacks, false,
                                        webapi::detail::reply_data::whole);
}

ResponseResult PostRequest(const std::string& url, std::string_view body, const char* codeKey, const char* dataKey,
                           const Callbacks& callbacks) {
  NetVisit visit;
  return webapi::detail::evaluate_reply(visit.post(url, body), codeKey, dataKey, callbacks, false,
                                        webapi::detail::reply_data::whole);
}

std::string Int64ToString(std::int64_t value) { return std::to_string(value); }

std::string ToKilobytesText(std::int64_t bytes) { return Int64ToString(bytes / 1024); }

}  // namespace ClientRequest

namespace webapi::detail {

ClientRequest::ResponseResult evaluate_reply(std::string reply, const char* codeKey, const char* dataKey,
                                             const ClientRequest::Callbacks& callbacks, bool null_data_is_no_response,
                                             reply_data data) {
  const bool large = reply.size() >= ClientRequest::kLargeReplyBytes;
  if (large) {
    // From the first large reply on, blocks of its size (its copies, its
    // document) get mappings of their own that go back when freed.
    static std::once_flag once;
    std::call_once(once, [] { platform::map_large_blocks(ClientRequest::kLargeReplyBytes); });
  }
  const auto result =
      ClientRequest::evaluate(std::move(reply), codeKey, dataKey, callbacks, null_data_is_no_response, data);
  if (large) platform::release_free_memory();  // the reply, its document and their copies are gone by now
  return result;
}

}  // namespace webapi::detail
