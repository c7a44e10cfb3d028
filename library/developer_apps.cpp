#include "library/developer_apps.h"

#include "library/app_json.h"
#include "library/product_library.h"
#include "webapi/developer_requests.h"

namespace {

// The platform's requests.
class PlatformDeveloperApps final : public DeveloperApps::Platform {
 public:
  bool FetchDeveloperApps(std::vector<std::shared_ptr<AppInformation>>* list) override {
    return ClientRequest::GetDeveloperApps([](const rapidjson::Value& v) { return ParseAppInformation(v); }, list);
  }
};

}  // namespace

DeveloperApps* DeveloperApps::GetInstance() {
  static DeveloperApps instance;
  return &instance;
}

DeveloperApps::DeveloperApps() : DeveloperApps(Parts{}) {}

DeveloperApps::DeveloperApps(Parts parts, Trel::bus::ravo_bus& bus) : parts_(parts) {
  static PlatformDeveloperApps platform;
  if (!parts_.platform) parts_.platform = &platform;
  Trel::bus::register_handler<kGetDeveloperApps>(bus, [this] { return GetDeveloperAppsJson(); });
}

void DeveloperApps::Refresh() {
  ProductLibrary* library = parts_.library ? parts_.library : ProductLibrary::GetInstance();
  std::vector<std::shared_ptr<AppInformation>> fetched;
  if (!parts_.platform->FetchDeveloperApps(&fetched)) fetched.clear();
  // The library's record wins; it is looked up in the cache itself, so an app
  // of a low (developer test) id is not lost the way a platform lookup would
  // lose it.
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> apps;
  for (auto& app : fetched)
    if (auto held = library->AddIfAbsent(app)) apps[held->appId] = held;
  std::lock_guard lock(mutex_);
  apps_ = std::move(apps);
}

std::string DeveloperApps::GetDeveloperAppsJson() {
  Refresh();
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> apps;
  {
    std::lock_guard lock(mutex_);
    apps = apps_;
  }
  rapidjson::StringBuffer buffer;
  AppJsonWriter writer(buffer);
  writer.StartArray();
  for (const auto& [id, app] : apps) WriteAppInformationJson(app, writer);
  writer.EndArray();
  return buffer.GetString();
}
