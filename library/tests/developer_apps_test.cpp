// The developer's apps: merged into the product library (its record wins)
// and answered in app-id order; "[]" when the platform fails.

#include "foundation/message_bus.h"
#include "library/developer_apps.h"
#include "library/product_library.h"
#include "library/tests/library_parts.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace bus = Trel::bus;

namespace {

// Builds test records through the same ParseAppInformation path as platform data, filling only
// gameId and shortName.
std::shared_ptr<AppInformation> Record(std::uint64_t id, const std::string& name) {
  rapidjson::Document doc;
  doc.SetObject();
  doc.AddMember("gameId", id, doc.GetAllocator());
  doc.AddMember("shortName", rapidjson::Value(name.c_str(), doc.GetAllocator()), doc.GetAllocator());
  return ParseAppInformation(doc);
}

// The library's platform: "Cached_<id>" for every app.
class CachedNames final : public ProductLibrary::Platform {
 public:
  // Any app the library requests comes back named "Cached_<id>".
  std::shared_ptr<AppInformation> RequestApp(std::uint64_t id) override {
    return Record(id, "Cached_" + std::to_string(id));
  }
  std::string RequestStoreUrl(std::uint64_t) override { return {}; }
};

// The developer's three apps, while the platform is up.
class ThreeApps final : public DeveloperApps::Platform {
 public:
  // Fails without touching list while up is false; otherwise it adds three apps out of id order,
  // among them one above 2^32 and one low id.
  bool FetchDeveloperApps(std::vector<std::shared_ptr<AppInformation>>* list) override {
    if (!up) return false;
    for (auto [id, name] : {std::pair<std::uint64_t, const char*>{200002, "Renamed"}, {4294967297ull, "Big"},
                            {42, "LowId"}})
      list->push_back(Record(id, name));
    return true;
  }
  bool up = true;
};

TEST(DeveloperApps, LibraryRecordWinsAndRepeatsGiveTheSameList) {
  test_support::temp_home home;
  bus::ravo_bus b{1};
  CachedNames platform;
  library_test::FixedFolders noFolders;
  ProductLibrary::Parts lp;
  lp.platform = &platform;
  lp.folders = &noFolders;
  ProductLibrary library(lp, b);
  // Caches 200002 as "Cached_200002" in the library before DeveloperApps exists, so the library's
  // record competes with the platform's "Renamed".
  ASSERT_TRUE(library.GetApp(200002, false));  // cached under its library name

  ThreeApps developerPlatform;
  DeveloperApps::Parts parts;
  parts.library = &library;
  parts.platform = &developerPlatform;
  DeveloperApps apps(parts, b);

  const std::string first = bus::call<kGetDeveloperApps>(b);
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(first.c_str()).HasParseError()) << first;
  ASSERT_EQ(doc.Size(), 3u);
  // In app-id order the answer is 42, 200002, 4294967297, so index 1 is 200002, and it carries the
  // library's name rather than the platform's.
  EXPECT_EQ(std::string(doc[1]["name"].GetString()), "Cached_200002");
  EXPECT_NE(first.find("4294967297"), std::string::npos) << "ids above 2^32 whole";
  EXPECT_NE(first.find("LowId"), std::string::npos) << "a low developer id is not lost";
  // A repeated call gives a byte-identical answer.
  EXPECT_EQ(bus::call<kGetDeveloperApps>(b), first);

  developerPlatform.up = false;
  // Once the platform fails, the answer is "[]" even after an earlier success.
  EXPECT_EQ(bus::call<kGetDeveloperApps>(b), "[]");
}

}  // namespace
