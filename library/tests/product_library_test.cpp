// The product library on a bus of its own, with the platform scripted
// through its parts: lookups, the scan of library folders, the bus handlers,
// closing games and the play-time record.

#include "foundation/deployment.h"
#include "foundation/message_bus.h"
#include "library/app_json.h"
#include "library/app_manifest.h"
#include "library/product_library.h"
#include "platform/process.h"
#include "library/tests/library_parts.h"
#include "library/tests/test_files.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bus = Trel::bus;

namespace {

using library_test::ReadBytes;

// Each test gets its own temporary home and bus, a library folder with an apps/ subfolder, and a
// ProductLibrary built from parts the fixture owns. Members are destroyed in reverse order of
// declaration, so library_, declared last, goes before the parts it points to.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash lets later paths be joined by plain concatenation, as in apps_ + "B/" or
    // apps_ + "app_1.manifest".
    library_folder_ = (home_.root() / "RavoLibrary/").string();
    apps_ = library_folder_ + "apps/";
    fs::create_directories(apps_);
    // folders_ has to exist before the next line, because Parts() copies folders_.get(); built
    // later, the library would receive a null folders part.
    folders_ = std::make_unique<library_test::FixedFolders>(std::vector<std::string>{library_folder_});
    library_ = std::make_unique<ProductLibrary>(Parts(), bus_);
  }

  // The platform's records, scripted through the fixture's members.
  class Platform final : public ProductLibrary::Platform {
   public:
    explicit Platform(Library& t) : t_(t) {}
    // Every request is counted in asked_, including ids with no served record, which return
    // nullptr. The JSON is copied out under mutex_ and the lock is released before the hook runs,
    // so a hook can block or start other lookups without holding mutex_.
    std::shared_ptr<AppInformation> RequestApp(std::uint64_t id) override {
      std::string json;
      {
        std::lock_guard lock(t_.mutex_);
        ++t_.asked_[id];
        auto it = t_.platform_.find(id);
        if (it == t_.platform_.end()) return nullptr;
        json = it->second;
      }
      // Runs on the requesting thread while the library is inside its platform request; two tests
      // use it to act while a request is in flight.
      if (t_.during_request_) t_.during_request_();
      rapidjson::Document doc;
      doc.Parse(json.c_str());
      return ParseAppInformation(doc);
    }
    // Always answers, so store_asked_ counts calls that reach the platform; a count of 1 after two
    // bus calls shows the library kept the first answer.
    std::string RequestStoreUrl(std::uint64_t id) override {
      std::lock_guard lock(t_.mutex_);
      ++t_.store_asked_;
      return "https://store/" + std::to_string(id);
    }

   private:
    Library& t_;
  };
  class InstallReports final : public ProductLibrary::InstallReports {
   public:
    explicit InstallReports(Library& t) : t_(t) {}
    // Appends without mutex_; the test that reads reported_ does so only after Drain has returned.
    void InstallSucceeded(std::uint64_t id) override { t_.reported_.push_back(id); }

   private:
    Library& t_;
  };

  // Only pointers are handed over; the fixture keeps ownership, and these members outlive
  // library_.
  ProductLibrary::Parts Parts() {
    ProductLibrary::Parts p;
    p.platform = &platformPart_;
    p.folders = folders_.get();
    p.installReports = &installReports_;
    p.userData = &userData_;
    return p;
  }

  // Serve(1000200, "B") stores {"gameId":1000200,"shortName":"Game 1000200","projectName":"B"}.
  // extra is inserted just before the closing brace, so it must begin with a comma.
  void Serve(std::uint64_t id, const std::string& project, const std::string& extra = "") {
    std::lock_guard lock(mutex_);
    platform_[id] = R"({"gameId":)" + std::to_string(id) + R"(,"shortName":"Game )" + std::to_string(id) +
                    R"(","projectName":")" + project + "\"" + extra + "}";
  }
  // operator[] inserts a zero for an id never requested, so an unasked id reads as 0.
  int Asked(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return asked_[id];
  }
  void Manifest(std::uint64_t id) { std::ofstream(apps_ + "app_" + std::to_string(id) + ".manifest") << R"({"appid":)" << id << "}"; }
  // Each file holds the single byte "x"; with files = 3 the folder holds f0, f1 and f2.
  void GameFolder(const std::string& project, int files) {
    fs::create_directories(apps_ + project);
    for (int i = 0; i < files; ++i) std::ofstream(apps_ + project + "/f" + std::to_string(i)) << "x";
  }
  // Waits until every event posted so far was delivered (one worker, posting order).
  void Drain() {
    auto done = std::make_shared<std::promise<void>>();
    bus::subscribe<kUpdateClient>(bus_, [done] { done->set_value(); }, "drain");
    bus::post<kUpdateClient>(bus_);
    // An ASSERT in a helper returns only from the helper, so a timeout here fails the test without
    // stopping it.
    ASSERT_EQ(done->get_future().wait_for(20s), std::future_status::ready);
  }
  std::string StatusOf(std::uint64_t id) {
    rapidjson::Document doc;
    const std::string json = bus::call<kGetApps>(bus_);
    doc.Parse(json.c_str());
    const std::string key = std::to_string(id);
    // Both an unparsable reply and a missing id read as "absent"; only a present id reaches the
    // status lookup.
    if (doc.HasParseError() || !doc.HasMember(key.c_str())) return "absent";
    return doc[key.c_str()]["status"].GetString();
  }

  test_support::temp_home home_;
  bus::ravo_bus bus_{1};
  std::string library_folder_, apps_;
  // Guards platform_, asked_ and store_asked_, which the platform part reads from the library's
  // threads while the test writes them.
  std::mutex mutex_;
  std::map<std::uint64_t, std::string> platform_;
  std::map<std::uint64_t, int> asked_;
  int store_asked_ = 0;
  std::vector<std::uint64_t> reported_;
  std::function<void()> during_request_;
  Platform platformPart_{*this};
  InstallReports installReports_{*this};
  std::unique_ptr<library_test::FixedFolders> folders_;
  library_test::FixedUserData userData_{(home_.root() / "userdata/").string()};
  std::unique_ptr<ProductLibrary> library_;
};

TEST_F(Library, LookupsAskThePlatformOnceAndOnlyForPlatformIds) {
  Serve(100001, "A");
  Serve(1000200, "B");
  // 100000 is turned away before any platform request, which the zero count on the next line
  // confirms.
  EXPECT_EQ(library_->GetApp(100000, false), nullptr);
  EXPECT_EQ(Asked(100000), 0);
  ASSERT_NE(library_->GetApp(100001, false), nullptr);
  // The repeated lookup is served from the cache; the platform count stays at 1.
  ASSERT_NE(library_->GetApp(100001, false), nullptr);
  EXPECT_EQ(Asked(100001), 1);

  // Replies that are not this app's record are refused and nothing is cached.
  {
    std::lock_guard lock(mutex_);
    platform_[1000300] = R"({"gameId":2147483647,"shortName":"X"})";
    platform_[1000400] = R"({"gameId":1000401,"shortName":"X"})";
  }
  EXPECT_EQ(library_->GetApp(1000300, false), nullptr);
  EXPECT_EQ(library_->GetApp(1000400, false), nullptr);
  EXPECT_EQ(library_->FindApp(1000400), nullptr);
  // A refused reply leaves the bus answer empty rather than carrying a partial record.
  EXPECT_EQ(bus::call<kGetApp>(bus_, 1000400ull, false), "");

  // Ids on both sides of 2^31 are games; only the unparsed marker itself is not.
  for (std::uint64_t id : {2147483646ull, 2147483648ull, 4294967301ull}) {
    Serve(id, "Big");
    const auto app = library_->GetApp(id, false);
    ASSERT_NE(app, nullptr) << id;
    EXPECT_EQ(app->appId, id);
  }
}

// Once held's folder and status are set, a forced refetch must bring in the new version, keep the
// folder and status, and still share that state with the old pointer. Two platform requests are
// expected, one for each fetch.
TEST_F(Library, ForcedRefetchKeepsLocalStateSharedWithEarlierHolders) {
  Serve(1000200, "B", R"(,"appVersion":"1.0")");
  auto held = library_->GetApp(1000200, false);
  ASSERT_NE(held, nullptr);
  held->SetInstallFolder(apps_ + "B/");
  held->SetStatus(running);
  Serve(1000200, "B", R"(,"appVersion":"2.0")");
  auto fresh = library_->GetApp(1000200, true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->version, "2.0");
  EXPECT_EQ(fresh->GetInstallFolder(), apps_ + "B/");
  EXPECT_EQ(fresh->GetStatus(), running);
  // The game ends on the record its launcher held: the library sees it.
  held->SetStatus(installed);
  EXPECT_EQ(library_->FindApp(1000200)->GetStatus(), installed);
  EXPECT_EQ(Asked(1000200), 2);
}

// The hook clears itself so it runs only once. While the request for 1000200 is in flight, it
// reads the app list from another thread. If the library held its lock through the request, that
// read would block until the 20 s wait ran out, and seen would stay empty.
TEST_F(Library, NoLookupWaitsForAnotherLookupsPlatformRequest) {
  Serve(1000100, "A");
  Serve(1000200, "B");
  ASSERT_NE(library_->GetApp(1000100, false), nullptr);
  std::string seen;
  during_request_ = [&] {
    during_request_ = nullptr;
    // Another thread reads the library while this request is in flight.
    auto reader = std::async(std::launch::async, [&] { return bus::call<kGetApps>(bus_); });
    if (reader.wait_for(20s) == std::future_status::ready) seen = reader.get();
  };
  std::thread requester([&] { library_->GetApp(1000200, false); });
  requester.join();
  EXPECT_NE(seen.find("\"1000100\""), std::string::npos) << "the library was locked during a platform request";
}

// Each manifested id is fetched once. The expected statuses follow each game folder: WithList and
// Many install, Broken is flagged with an error, Few does not install, and Eight has no folder at
// all.
TEST_F(Library, ScanFindsTheManifestedGamesFetchingEachOnce) {
  Serve(1000001, "WithList");
  Serve(1000002, "Broken");
  Serve(1000003, "Many");
  Serve(1000004, "Few");
  Serve(10000005, "Eight");
  GameFolder("WithList", 3);
  std::ofstream(apps_ + "WithList/h") << "f0,1,d\nf1,1,d\nf2,2,d\nmissing1,1,d\n";  // 2 failing
  GameFolder("Broken", 3);
  std::ofstream(apps_ + "Broken/h") << "f0,2,d\nf1,2,d\nf2,2,d\n";  // 3 failing
  GameFolder("Many", 11);
  GameFolder("Few", 4);
  for (auto id : {1000001ull, 1000002ull, 1000003ull, 1000004ull, 10000005ull}) Manifest(id);
  // Names outside the pattern and reserved ids are never looked up.
  std::ofstream(apps_ + "app_0100000.manifest") << R"({"appid":100000})";
  std::ofstream(apps_ + "app_1000006.manifest.bak") << R"({"appid":1000006})";
  std::ofstream(apps_ + "APP_1000007.manifest") << R"({"appid":1000007})";
  Serve(1000006, "X");
  Serve(1000007, "Y");

  auto ids = library_->LoadInstalledApps();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1000001, 1000002, 1000003, 1000004, 10000005}));
  EXPECT_EQ(StatusOf(1000001), "installed");
  EXPECT_EQ(StatusOf(1000002), "installedButHasError");
  EXPECT_EQ(StatusOf(1000003), "installed");
  EXPECT_EQ(StatusOf(1000004), "noInstall");
  EXPECT_EQ(StatusOf(10000005), "noInstall");
  for (auto id : {1000001ull, 1000002ull, 1000003ull, 1000004ull, 10000005ull}) EXPECT_EQ(Asked(id), 1) << id;
  for (auto id : {100000ull, 1000006ull, 1000007ull}) EXPECT_EQ(Asked(id), 0) << id;

  // A second scan asks nothing; the cached walk finds the installed ones.
  library_->LoadInstalledApps();
  EXPECT_EQ(Asked(1000001), 1);
  auto installedIds = library_->GetInstalledAppIds();
  std::sort(installedIds.begin(), installedIds.end());
  // After the scan, only games whose status is installed are returned; 1000002, which has an
  // error, and the noInstall ones are left out.
  EXPECT_EQ(installedIds, (std::vector<std::uint64_t>{1000001, 1000003}));
}

// An empty library lists as "{}". A record whose shortName is empty is left out of the list.
TEST_F(Library, AppListIsOneObjectInAscendingIdOrderWithoutNamelessRecords) {
  EXPECT_EQ(bus::call<kGetApps>(bus_), "{}");
  Serve(10000005, "E");
  Serve(1000002, "B");
  {
    std::lock_guard lock(mutex_);
    platform_[1000003] = R"({"gameId":1000003,"shortName":""})";
  }
  for (auto id : {10000005ull, 1000002ull, 1000003ull}) library_->GetApp(id, false);
  const std::string all = bus::call<kGetApps>(bus_);
  // The expected prefix shows the space in "Game 1000002" written as '+' in the reply.
  EXPECT_EQ(all.rfind(R"({"1000002":{"id":1000002,"name":"Game+1000002")", 0), 0u) << all;
  // The order is numeric: 1000002 comes before 10000005, although as strings "10000005" would sort
  // first.
  EXPECT_LT(all.find("\"1000002\""), all.find("\"10000005\""));
  EXPECT_EQ(all.find("1000003"), std::string::npos);
  EXPECT_EQ(all, "{\"1000002\":" + AppInformationToJson(library_->FindApp(1000002)) + ",\"10000005\":" +
                     AppInformationToJson(library_->FindApp(10000005)) + "}");
}

// The manifest is removed after the scan, so the first kGetManifest has to create a default file
// and return exactly its bytes.
TEST_F(Library, ManifestRequestsCreateDefaultsAndChangeExactlyTheFourUserValues) {
  Serve(1000001, "Game");
  GameFolder("Game", 11);
  Manifest(1000001);
  library_->LoadInstalledApps();
  fs::remove(apps_ + "app_1000001.manifest");

  const std::string got = bus::call<kGetManifest>(bus_, 1000001ull);
  EXPECT_EQ(got, ReadBytes(apps_ + "app_1000001.manifest"));
  EXPECT_EQ(AppManifest::ParseJson(got).region, "CN");

  {
    AppManifest m(1000001, true, apps_);
    m.info.name = "kept name";
    m.info.version = "3.1";
    m.info.package = 42;
  }
  // The request also carries name, version, package and region. The checks below show that those
  // keep their stored values, and that only the four values under user_custom_config change;
  // auto_update_behavior "2" is stored as the number 2.
  const std::string set = bus::call<kSetManifest>(
      bus_, std::string(R"({"appid":1000001,"name":"evil","version":"9","package":1,"region":"XX",)"
                        R"("user_custom_config":{"auto_update_behavior":"2","language":"en","cloud_storage":1,)"
                        R"("is_game_overlayer_enable":true}})"));
  auto stored = AppManifest::GetAppManifest(1000001, apps_);
  EXPECT_EQ(set, ReadBytes(apps_ + "app_1000001.manifest"));
  EXPECT_EQ(stored.name, "kept name");
  EXPECT_EQ(stored.version, "3.1");
  EXPECT_EQ(stored.package, 42);
  EXPECT_EQ(stored.region, "CN");
  EXPECT_EQ(stored.autoUpdateBehavior, 2);
  EXPECT_EQ(stored.language, "en");
  EXPECT_EQ(stored.cloudStorage, 1);
  EXPECT_TRUE(stored.isGameOverlayerEnable);

  // A file that is not a manifest reads as the defaults and a read leaves it.
  std::ofstream(apps_ + "app_1000001.manifest", std::ios::trunc) << "not json";
  EXPECT_EQ(AppManifest::ParseJson(bus::call<kGetManifest>(bus_, 1000001ull)).language, "zh_Hans");
  EXPECT_EQ(ReadBytes(apps_ + "app_1000001.manifest"), "not json");

  // Unknown apps answer nothing; a game without an install folder writes nowhere.
  EXPECT_EQ(bus::call<kGetManifest>(bus_, 1000999ull), "");
  EXPECT_EQ(bus::call<kSetManifest>(bus_, std::string("not json")), "");
  Serve(1000002, "NotThere");
  EXPECT_EQ(AppManifest::ParseJson(bus::call<kGetManifest>(bus_, 1000002ull)).appid, 1000002u);
  // With no install folder there is nowhere to write: no file appears in apps_ or in the working
  // directory.
  EXPECT_FALSE(fs::exists(apps_ + "app_1000002.manifest"));
  EXPECT_FALSE(fs::exists("app_1000002.manifest"));
}

TEST_F(Library, StorePageIsAskedForOnce) {
  Serve(1000001, "Game");
  EXPECT_EQ(bus::call<kGetAppStoreUrl>(bus_, 1000001ull), "https://store/1000001");
  EXPECT_EQ(bus::call<kGetAppStoreUrl>(bus_, 1000001ull), "https://store/1000001");
  EXPECT_EQ(store_asked_, 1);
  EXPECT_NE(bus::call<kGetApp>(bus_, 1000001ull, false).find(R"("storeUrl":"https://store/1000001")"),
            std::string::npos);
  EXPECT_EQ(bus::call<kGetAppStoreUrl>(bus_, 99ull), "");
}

// A project name of ".." yields no install folder, yet the install is still reported. The unknown
// id 1000003 is neither reported nor given a record.
TEST_F(Library, InstallFinishedSetsTheFolderOnlyForASafeProjectName) {
  Serve(1000001, "Game");
  Serve(1000002, "..");
  GameFolder("Game", 1);
  Manifest(1000001);
  bus::post<kInstallAppFinish>(bus_, 1000001ull, apps_, 0);
  bus::post<kInstallAppFinish>(bus_, 1000002ull, apps_, 0);
  bus::post<kInstallAppFinish>(bus_, 1000003ull, apps_, 0);  // unknown: nothing
  Drain();
  EXPECT_EQ(library_->FindApp(1000001)->GetInstallFolder(), apps_ + "Game/");
  EXPECT_EQ(library_->FindApp(1000001)->GetStatus(), installed);
  EXPECT_EQ(library_->FindApp(1000002)->GetInstallFolder(), "");
  EXPECT_EQ(reported_, (std::vector<std::uint64_t>{1000001, 1000002}));
}

// Each post is recorded as appId % 10 * 100 + minutes. The write of 0 minutes for 1000001 gives
// 101 and the write of 35 gives 135; the failed write for user 778 must post nothing.
TEST_F(Library, PlayTimeRecordIsWrittenThenPostedAndNotPostedWhenItCannotBe) {
  std::vector<int> posted;
  std::mutex m;
  bus::subscribe<kAppPlayTimeRecorded>(bus_, [&](unsigned long long, unsigned long long appId, int minutes) {
    std::lock_guard lock(m);
    posted.push_back(static_cast<int>(appId % 10) * 100 + minutes);
  }, "test");
  EXPECT_TRUE(library_->WritePlayTimeRecord(777, 1000001, "2026-12-14", 0));
  EXPECT_EQ(ReadBytes(home_.root() / "userdata/antiaddiction/777/1000001.json"), R"({"d":"2026-12-14","t":0})");
  EXPECT_TRUE(library_->WritePlayTimeRecord(777, 1000001, "2026-12-14", 35));
  EXPECT_EQ(ReadBytes(home_.root() / "userdata/antiaddiction/777/1000001.json"), R"({"d":"2026-12-14","t":35})");

  fs::create_directories(home_.root() / "userdata/antiaddiction/778");
  // A read-only folder makes the write fail. Permission bits do not bind root, so the failure is
  // checked only for other users.
  fs::permissions(home_.root() / "userdata/antiaddiction/778", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(library_->WritePlayTimeRecord(778, 1000002, "2026-12-14", 5));
  }
  Drain();
  std::lock_guard lock(m);
  EXPECT_EQ(posted, (std::vector<int>{101, 135}));
}

TEST_F(Library, ShutdownEndsTheGamesProcessAfterTheDelay) {
  Trel::deployment::install(Trel::deployment::from_json(R"({"TimeScale":0.1})"));
  const std::string program = "ravogame" + std::to_string(::getpid());
  fs::copy_file("/bin/sleep", home_.root() / program);
  // The program name includes the process id, so concurrent runs of this test do not share a
  // program name.
  Serve(1000001, "Game", R"(,"gameRealRunExePath":"bin\\)" + program + R"(")");
  ASSERT_NE(library_->GetApp(1000001, false), nullptr);
  std::promise<int> ended;
  ASSERT_TRUE(platform::start({(home_.root() / program).string(), "60"}, {},
                              [&](bool, int code) { ended.set_value(code); }));
  library_->ShutdownApp(1000001);
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
  // 128 + 9 is the exit code reported for a process ended by signal 9.
  EXPECT_EQ(end.get(), 128 + 9);
  Trel::deployment::install(Trel::deployment::from_json("{}"));
}

TEST_F(Library, ReplaceAppsKeepsTheFirstRecordOfAnId) {
  // The first record of a duplicated id wins, even within a single group.
  library_->ReplaceApps(R"({"result":[{"name":"a","apps":[{"gameId":1000001,"shortName":"first"},)"
                        R"({"gameId":1000001,"shortName":"second"}]},{"name":"b","apps":[{"gameId":1000002,"shortName":"x"}]}]})");
  EXPECT_EQ(library_->FindApp(1000001)->name, "first");
  EXPECT_NE(library_->FindApp(1000002), nullptr);
  // A reply that does not parse leaves the library empty, as the "{}" list shows.
  library_->ReplaceApps("not json");
  EXPECT_EQ(bus::call<kGetApps>(bus_), "{}");
}

// Of 2000 manifested ids only 1000500 is served, so the scan returns that one alone. An unserved
// id such as 1001999 is still asked exactly once. The manifest made of 100000 '{' characters must
// not break the scan.
TEST_F(Library, ManyManifestsAndHostileOnesAreScannedWithoutHarm) {
  for (std::uint64_t id = 1000001; id <= 1002000; ++id) Manifest(id);
  std::ofstream(apps_ + "app_1009999.manifest") << std::string(100000, '{');
  Serve(1000500, "Game");
  auto ids = library_->LoadInstalledApps();
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1000500}));
  EXPECT_EQ(Asked(1001999), 1);
}

}  // namespace

namespace {

TEST_F(Library, ConcurrentLookupsOfOneNewAppAskThePlatformOnce) {
  Serve(1000001, "Game");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> inside{0};
  // Every request that enters the platform blocks here until release. Any lookup that issued its
  // own request would raise the count checked at the end.
  during_request_ = [&] {
    ++inside;
    released.wait_for(20s);
  };
  std::vector<std::future<std::shared_ptr<AppInformation>>> lookups;
  for (int i = 0; i < 8; ++i)
    lookups.push_back(std::async(std::launch::async, [this] { return library_->GetApp(1000001, false); }));
  // Polls for up to about 2 s (2000 × 1 ms) for a request to enter the hook, so release mostly
  // comes while the other lookups are waiting on the one in flight.
  for (int i = 0; i < 2000 && inside == 0; ++i) std::this_thread::sleep_for(1ms);
  release.set_value();
  std::shared_ptr<AppInformation> first;
  for (auto& l : lookups) {
    auto app = l.get();
    ASSERT_NE(app, nullptr);
    if (!first) first = app;
    EXPECT_EQ(app, first);
  }
  // All eight lookups return the same record, and one request served them all.
  EXPECT_EQ(Asked(1000001), 1);
}

}  // namespace
