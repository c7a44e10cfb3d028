#pragma once
// Game, version and package requests of the platform web API.

#include "webapi/client_request.h"
#include "webapi/platform_records.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AppInformation;  // the game library's app record

namespace ClientRequest {

// App ids below this are not platform apps: nothing is asked for them.
inline constexpr std::uint64_t kFirstAppId = 100000;

// The game library's parser of an app object (it owns the record's layout).
using AppInformationParser = std::function<std::shared_ptr<AppInformation>(const rapidjson::Value&)>;

// System-signed "Game/app" with the region number; empty when there is none.
std::shared_ptr<AppInformation> RequestAppByID(std::uint64_t appId, const AppInformationParser& parse);

// The runtime prerequisites of an app, keyed by "xeC_ID" (first one wins).
ResponseResult RequestEnvironmentByID(std::uint64_t appId, std::map<std::uint64_t, std::shared_ptr<AppRedist>>& redists);

// The app's store page address; empty when there is none.
std::string RequestStoreUrl(std::uint64_t appId);

// The current package of an app / the package of a named version. Null when
// the request failed or the package could not be used: a default task must
// not be mistaken for a real one.
std::shared_ptr<PackageRecord> RequestTaskInfo(std::uint64_t appId);
std::shared_ptr<PackageRecord> RequestTaskInfoByVersion(std::uint64_t appId, const std::string& version);

// Publish history after a version, and every version (last listed first).
std::vector<std::shared_ptr<PackageRecord>> PublishRecord(std::uint64_t appId, const std::string& version);
std::vector<std::shared_ptr<PackageRecord>> GetAppAllVersion(std::uint64_t appId);

}  // namespace ClientRequest

// Fills the task (its app id set before) from one package object. False when
// the package names a folder or setup program outside its install folder.
bool ParsePackageRecord(const rapidjson::Value& object, PackageRecord& task);
