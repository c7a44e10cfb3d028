#pragma once
// DeveloperApps: a developer account's own apps. On kGetDeveloperApps (108)
// it fetches them from the platform, adds their records to the product
// library (a record the library holds already stays) and answers with the
// library's app JSON of each, in app-id order; "[]" when there are none or
// the platform did not answer. The request blocks the calling (local API)
// thread for the round trip.
//
//   DeveloperApps::GetInstance();   // made with the app categories

#include "foundation/message_bus.h"
#include "library/app_information.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ProductLibrary;

class DeveloperApps {
 public:
  struct Hooks {
    ProductLibrary* library = nullptr;  // ProductLibrary::GetInstance when unset
    // The platform's list; ClientRequest::GetDeveloperApps when unset.
    std::function<bool(std::vector<std::shared_ptr<AppInformation>>*)> fetch;
  };

  static DeveloperApps* GetInstance();

  // Registers the kGetDeveloperApps handler on `bus`.
  DeveloperApps();
  explicit DeveloperApps(Hooks hooks, Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());

  void Refresh();
  std::string GetDeveloperAppsJson();

 private:
  Hooks hooks_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> apps_;
};
