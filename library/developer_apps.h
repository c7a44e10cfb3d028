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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ProductLibrary;

class DeveloperApps {
 public:
  // The platform's list of the developer's apps. Called on the requesting
  // (local API) thread.
  class Platform {
   public:
    virtual ~Platform() = default;
    // Fills `list`; false when the platform did not answer (what was filled
    // is then dropped and the answer is "[]").
    virtual bool FetchDeveloperApps(std::vector<std::shared_ptr<AppInformation>>* list) = 0;
  };

  // Each part outlives the object. Null: the process's own part.
  struct Parts {
    ProductLibrary* library = nullptr;  // ProductLibrary::GetInstance when null
    Platform* platform = nullptr;       // the platform's requests (ClientRequest::GetDeveloperApps) when null
  };

  static DeveloperApps* GetInstance();

  // Registers the kGetDeveloperApps handler on `bus`.
  DeveloperApps();
  explicit DeveloperApps(Parts parts, Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());

  void Refresh();
  std::string GetDeveloperAppsJson();

 private:
  Parts parts_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<AppInformation>> apps_;
};
