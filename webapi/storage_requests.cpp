#include "webapi/storage_requests.h"

#include "foundation/url.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

namespace ClientRequest {

bool RequsetOSS(Trel::AliOSSConfig* /*config*/, std::string key, std::string* reply) {
  // The key comes from a local caller: encoded, it can only ever be a value.
  const std::string query = key.empty() ? std::string{} : "key=" + Trel::url_encode(key);
  Callbacks callbacks;
  callbacks.onSuccess = [reply](Response& r) {
    if (reply != nullptr) *reply = r.text;
    return ResponseResult::Success;
  };
  return GetUserSigned(ApiBaseUrl() + "AliyunOss/GameSts", query, callbacks) == ResponseResult::Success;
}

}  // namespace ClientRequest
