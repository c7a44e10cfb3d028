/*
 * Builds the developer and package requests on the API base address, choosing a signing scheme per
 * request, and turns each request's result into a success flag.
 */
#include "webapi/developer_requests.h"

#include "foundation/json.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <fmt/format.h>

namespace ClientRequest {
namespace {

// Only a success copies the whole reply text, and only when the caller gave a destination; failure
// and no reply keep their default callbacks.
Callbacks CopyWholeReply(std::string* text) {
  Callbacks callbacks;
  callbacks.onSuccess = [text](Response& r) {
    if (text) *text = r.text;
    return ResponseResult::Success;
  };
  return callbacks;
}

}  // namespace

bool GetDeveloperApps(const AppInformationParser& parse, std::vector<std::shared_ptr<AppInformation>>* list) {
  if (!list || !parse) return false;
  Callbacks callbacks;
  // Elements for which the parser returns an empty pointer are skipped. A reply without an "apps"
  // array still reports success, and the list keeps what it held before.
  callbacks.onSuccess = [&](Response& r) {
    const rapidjson::Value* apps = r.data.IsObject() ? Trel::json::find(r.data, "apps") : nullptr;
    if (apps && apps->IsArray()) {
      for (const auto& element : apps->GetArray())
        if (auto app = parse(element)) list->push_back(std::move(app));
    }
    return ResponseResult::Success;
  };
  return GetUserSigned(ApiBaseUrl() + "Game/GameIdNames", "", callbacks) == ResponseResult::Success;
}

bool GetPackages(std::uint64_t appId, std::string* text) {
  return GetSystemSigned(ApiBaseUrl() + "Game/package", fmt::format("appid={}", appId), CopyWholeReply(text)) ==
         ResponseResult::Success;
}

// The app id is not used; the package JSON is sent as the body unchanged.
bool CreatePackage(std::uint64_t, const std::string& json, std::string* text) {
  return PostUserSigned(ApiBaseUrl() + "Game/package", json, CopyWholeReply(text)) == ResponseResult::Success;
}

// Both ids go into the query: app 7 and package 3 give "appId=7&packageId=3".
bool DeletePackage(std::uint64_t appId, std::int32_t packageId, std::string* text) {
  return DeleteUserSigned(ApiBaseUrl() + "Game/package", fmt::format("appId={}&packageId={}", appId, packageId),
                          CopyWholeReply(text)) == ResponseResult::Success;
}

}  // namespace ClientRequest
