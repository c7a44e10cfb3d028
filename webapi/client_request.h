#pragma once
// The reply convention of the platform web API and the two unsigned request
// helpers. A reply is one JSON object with an integer code member (1 means
// success) and a data member; a helper sends one request through its own
// NetVisit and calls exactly one of three callbacks: success (code 1),
// failure (any other code) or no usable reply. It returns what that callback
// returned.

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ClientRequest {

enum class ResponseResult : int { Success = 1, Failure = 0, NoResponse = -1 };

// The reply record handed to the success and failure callbacks. `data` owns
// its value, so a callback may keep it or move it away.
struct Response {
  std::int32_t code = 0;
  std::string text;
  rapidjson::Document data;
};

using SuccessCallback = std::function<ResponseResult(Response&)>;
using FailureCallback = std::function<ResponseResult(Response&)>;
using NoResponseCallback = std::function<ResponseResult()>;

namespace PostRequestHelper {
struct DefaultOnSuccess {
  ResponseResult operator()(Response&) const { return ResponseResult::Success; }
};
struct DefaultOnFailure {
  ResponseResult operator()(Response&) const { return ResponseResult::Failure; }
};
struct DefaultOnNoResponse {
  ResponseResult operator()() const { return ResponseResult::NoResponse; }
};
}  // namespace PostRequestHelper

// The three callbacks of one request; missing ones act as the defaults.
struct Callbacks {
  SuccessCallback onSuccess = PostRequestHelper::DefaultOnSuccess{};
  FailureCallback onFailure = PostRequestHelper::DefaultOnFailure{};
  NoResponseCallback onNoResponse = PostRequestHelper::DefaultOnNoResponse{};
};

// Judges one reply text by the convention and calls one callback. With
// null_data_is_no_response, a JSON null data member counts as no usable reply.
// A code member outside the 32-bit range is no usable reply too: it must not
// be cut to its low bits (4294967297 would read as 1).
ResponseResult EvaluateReply(const std::string& reply, const char* codeKey, const char* dataKey,
                             const Callbacks& callbacks, bool null_data_is_no_response = false);

ResponseResult GetRequest(const std::string& url, std::string_view query, const char* codeKey, const char* dataKey,
                          const Callbacks& callbacks = {});
ResponseResult PostRequest(const std::string& url, std::string_view body, const char* codeKey, const char* dataKey,
                           const Callbacks& callbacks = {});

// Number texts of request code.
std::string Int64ToString(std::int64_t value);
inline void ZeroInt64(std::int64_t& value) { value = 0; }
inline void ZeroInt64(std::uint64_t& value) { value = 0; }
std::string ToKilobytesText(std::int64_t bytes);

}  // namespace ClientRequest
