#include "webapi/relay.h"

#include "webapi/client_request.h"
#include "foundation/json.h"
#include "webapi/service_settings.h"

namespace ClientRequest {

std::int64_t GetServerUnixTime() {
  std::int64_t time = 0;
  Callbacks callbacks;
  callbacks.onSuccess = [&](Response& r) {
    // A real number is not a time stamp: it reads as 0 like any other kind.
    time = r.data.IsDouble() ? 0 : Trel::json::to_int64(r.data);
    return ResponseResult::Success;
  };
  PostRequest(InfoServiceUrl() + "/Info/GetServerTimeStamp", "", "resultCode", "result", callbacks);
  return time;
}

namespace {
std::string relay_text(ResponseResult (*send)(const std::string&, std::string_view, const char*, const char*,
                                              const Callbacks&),
                       const std::string& url, std::string_view second) {
  std::string text;
  Callbacks callbacks;
  callbacks.onSuccess = [&](Response& r) {
    text = r.text;
    return ResponseResult::Success;
  };
  send(url, second, "result", "data", callbacks);
  return text;
}
}  // namespace

std::string ApiGetRequest(const std::string& url, std::string_view query) {
  return relay_text(&GetRequest, url, query);
}

std::string ApiPostRequest(const std::string& url, std::string_view body) {
  return relay_text(&PostRequest, url, body);
}

}  // namespace ClientRequest

std::pair<std::string, std::string> SplitUrlQuery(std::string_view text) {
  auto q = text.find('?');
  if (q == std::string_view::npos) return {};
  return {std::string(text.substr(0, q)), std::string(text.substr(q + 1))};
}

std::string ForwardApiRequest(std::string_view text) {
  // Only the verb segment itself is removed: the same letters elsewhere in
  // the path or the query ("/GET/Box/TARGET/x", "a=GET/b") are data.
  std::string address = ClientRequest::ApiRelayBaseUrl() + std::string(text);
  auto strip_verb = [&](std::string_view verb) {
    auto at = address.find(verb);  // verb is "/GET/" or "/POST/"
    if (at == std::string::npos) return false;
    address.erase(at + 1, verb.size() - 1);
    return true;
  };
  if (strip_verb("/GET/")) {
    auto [url, query] = SplitUrlQuery(address);
    return url.empty() ? std::string() : ClientRequest::ApiGetRequest(url, query);
  }
  if (strip_verb("/POST/")) {
    auto [url, query] = SplitUrlQuery(address);
    return url.empty() ? std::string() : ClientRequest::ApiPostRequest(url, "data=" + query);
  }
  return {};
}
