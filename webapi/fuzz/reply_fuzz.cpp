// A platform reply is whatever the network delivers: judging it by the reply
// convention and reading its data member must neither crash nor recurse
// without bound, however deep it nests.

#include "foundation/json.h"
#include "webapi/client_request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// What success callbacks do with the data: read members and keep a copy.
ClientRequest::ResponseResult read_data(ClientRequest::Response& r) {
  Trel::json::to_string(r.data);
  Trel::json::to_int64(r.data);
  for (const char* name : {"appId", "list", "url", "version"}) Trel::json::get_string(r.data, name);
  rapidjson::Document kept;
  kept.CopyFrom(r.data, kept.GetAllocator());
  return ClientRequest::ResponseResult::Success;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = read_data;
  callbacks.onFailure = read_data;
  for (bool null_is_no_response : {false, true}) {
    auto result = ClientRequest::EvaluateReply(reply, "resultCode", "result", callbacks, null_is_no_response);
    if (result != ClientRequest::ResponseResult::Success && result != ClientRequest::ResponseResult::NoResponse) {
      std::abort();
    }
  }
  ClientRequest::EvaluateReply(reply, "result", "data", callbacks);
  return 0;
}
