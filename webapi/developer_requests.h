#pragma once
// Developer and package-management requests of the platform web API: the
// developer's own apps and the packages of an app. The package replies are
// handed on unread to the local caller.

#include "webapi/client_request.h"
#include "webapi/package_requests.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ClientRequest {

// User-signed GET "Game/GameIdNames": appends the parsed record of every
// element of "apps" (the list is not cleared; a missing "apps" still succeeds).
bool GetDeveloperApps(const AppInformationParser& parse, std::vector<std::shared_ptr<AppInformation>>* list);

// The whole reply text lands in *text on success ("resultCode" 1).
// System-signed GET "Game/package?appid=N".
bool GetPackages(std::uint64_t appId, std::string* text);
// User-signed POST envelope "Game/package" with the description JSON as it came.
bool CreatePackage(std::uint64_t appId, const std::string& json, std::string* text);
// User-signed DELETE "Game/package?appId=N&packageId=P".
bool DeletePackage(std::uint64_t appId, std::int32_t packageId, std::string* text);

}  // namespace ClientRequest
