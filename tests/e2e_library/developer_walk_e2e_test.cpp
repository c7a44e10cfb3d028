// A developer's app from its local folder to its first start, with the
// categories and the statistics reports the platform receives on the way:
// the built Ravo, the fake platform (developer apps, bought games, the
// statistics endpoint) and the stand-in game of tests/fake_game.

#include "tests/e2e_library/library_fixture.h"
#include "webapi/hardware_info.h"
#include "webapi/statistics_reports.h"

#include <unistd.h>

namespace {

using namespace library_e2e;
namespace fs = std::filesystem;

constexpr std::uint64_t kBought = 1000001;   // installed and bought
constexpr std::uint64_t kInstalled = 1000002;  // installed, not bought
constexpr std::uint64_t kDev = 1000777;      // the user's own app, not installed yet

class DeveloperWalk : public LibraryEndToEnd {
 protected:
  void SetUp() override {
    LibraryEndToEnd::SetUp();
    program_ = "dv" + std::to_string(::getpid()) + ".exe";
    for (auto [id, project] : {std::pair{kBought, "Bought"}, std::pair{kInstalled, "Kept"}}) {
      GameFolder(project, 11);
      ManifestFile("app_" + std::to_string(id) + ".manifest", id);
      Serve(id, GameObject(id, project, project));
    }
    const std::string dev = GameObject(kDev, "Dev", "DevGame",
                                       R"(,"gameLauncherExePath":"bin\\)" + program_ +
                                           R"(","gameRealRunExePath":"bin\\)" + program_ + R"(")");
    Serve(kDev, dev);
    platform_->on("GET", "/Game/GameIdNames", fake::Reply::json(R"({"resultCode":1,"result":{"apps":[)" + dev + "]}}"));
    platform_->on("GET", "/Box/MyActiveGames",
                  fake::Reply::json(R"({"resultCode":1,"result":[{"gameid":)" + std::to_string(kBought) + "}]}"));
    platform_->on("GET", "/Box/mygame", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
    platform_->on("POST", "/Box/mygame", fake::Reply::json(R"({"resultCode":1,"result":null})"));
    platform_->on("GET", "/Handler/identityCheck.ashx",
                  fake::Reply::json(R"({"resultCode":1,"result":{"Age":30,"CurTimestamp":1797264000,)"
                                    R"("CurDatetime":"2026-12-14 20:30:00","IsHoliday":true,"dailyLimitPlayTime":0}})"));
    platform_->on("POST", "/Box/launchapptime", fake::Reply::json(R"({"resultCode":1,"result":{"sessionId":77}})"));
    platform_->on("PUT", "/Box/launchapptime", fake::Reply::json(R"({"resultCode":1,"result":{"totaltime":5}})"));
    for (const char* method : {"GET", "POST"})
      platform_->on(method, "/gather.ashx", fake::Reply::json(R"({"resultCode":1,"result":null})"));
    // The developer's build, made here: the stand-in game as its program.
    fs::create_directories(root_ / "build/bin");
    fs::copy_file(fs::path(RAVO_PROGRAM).parent_path() / "fake_game", root_ / "build/bin" / program_);
    std::ofstream(root_ / "build/readme.txt") << "dev build";
  }

  // The deployment with the statistics endpoint at `statistics`.
  void Deployment(const std::string& statistics) {
    std::ofstream(root_ / "ravo.json", std::ios::trunc)
        << R"({"LogToStderr":true,"LocalApiPort":)" << port_ << R"(,"TimeScale":0.1,"ApiBaseUrl":")" << platform_->base_url()
        << R"(/","CaBundle":")" << platform_->ca_file().string() << R"(","FallbackApiBaseUrl":")"
        << platform_->base_url() << R"(/","MemberServiceUrl":")" << platform_->base_url()
        << R"(","AccountServiceUrl":")" << platform_->base_url() << R"(","AchievementServiceUrl":")"
        << platform_->base_url() << R"(","StatisticsServiceUrl":")" << statistics << "\"}";
  }

  // What the statistics endpoint received: "<method> <query or body>".
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const auto& r : platform_->requests())
      if (r.path == "/gather.ashx") out.push_back(r.method + " " + (r.method == "GET" ? r.query : r.body));
    return out;
  }

  // The ids of one category, newest first.
  std::vector<std::uint64_t> Tag(const std::string& key) {
    rapidjson::Document doc;
    doc.Parse(NetVisit().get(Url("/tag"), "tag=" + key).c_str());
    std::vector<std::uint64_t> ids;
    if (doc.HasParseError() || !doc.IsArray()) return ids;
    for (const auto& app : doc.GetArray()) ids.push_back(app["id"].GetUint64());
    return ids;
  }

  bool Pushed(const testing_fakes::fake_ui& ui, const std::string& route) {
    return Eventually([&] {
      for (const auto& p : ui.pushes())
        if (p.route == route) return true;
      return false;
    });
  }

  // From the log-in to the developer app's first start; the statistics are
  // looked at by the callers. With `loginReports` the install waits for the
  // log-in's two reports (they go out from the after-log-in steps).
  void Walk(testing_fakes::fake_ui& ui, bool loginReports) {
    ASSERT_TRUE(StartAndWait()) << Output();
    Listen(ui);
    ASSERT_TRUE(Login()) << Output();
    if (loginReports) {
      ASSERT_TRUE(Eventually([&] { return Reports().size() >= 2; })) << Output();
    }

    // A game the platform lists as bought lands in recent and games at the
    // log-in; an installed game it does not list is in no category until
    // it is started or downloaded.
    ASSERT_TRUE(Eventually([&] { return Tag("1") == std::vector<std::uint64_t>{kBought}; })) << Get("/tags");
    EXPECT_EQ(Tag("unclassified000000000000000000"), std::vector<std::uint64_t>{kBought});
    EXPECT_EQ(Statuses()["1000002"], "installed");

    const std::string devApps = Post("/developerapps", "{}");
    ASSERT_NE(devApps.find(R"("id":1000777)"), std::string::npos) << devApps;
    EXPECT_EQ(Statuses()["1000777"], "noInstall");

    const std::string library = (client_ / "RavoAppLibrary").string();
    EXPECT_EQ(PostWhenUp("/installappfromlocal", R"({"appId":1000777,"srcDirectory":")" + (root_ / "build").string() +
                                                     R"(","libraryDirectory":")" + library + R"("})"),
              "0\n");
    ASSERT_TRUE(Pushed(ui, "/installAppFinish")) << Output();
    EXPECT_EQ(ReadFile(apps_ / "DevGame/readme.txt"), "dev build");
    ASSERT_TRUE(Eventually([&] { return Statuses()["1000777"] == "installed"; })) << Get("/apps");

    const std::string reply = Post("/runapp", R"({"id":1000777,"sync":2})");
    EXPECT_EQ(reply.rfind(R"({"result":1,"data":{"errorCode":10,"app":{)", 0), 0u) << reply;
    ASSERT_TRUE(Pushed(ui, "/appQuit")) << Output();
    const fs::path program = apps_ / "DevGame/bin" / program_;
    EXPECT_EQ(ReadFile(program.string() + ".runs"), (apps_ / "DevGame/bin").string() + "\n");
    // Started, so the newest of the recent category.
    EXPECT_TRUE(Eventually([&] { return !Tag("1").empty() && Tag("1").front() == kDev; })) << Get("/tags");
  }

  std::string program_;
};

// The JSON of a report, after its "JsonData=".
rapidjson::Document JsonData(const std::string& report) {
  rapidjson::Document doc;
  const auto at = report.find("JsonData=");
  doc.Parse(at == std::string::npos ? "" : report.c_str() + at + 9);
  return doc;
}

TEST_F(DeveloperWalk, AnAppInstalledFromItsFolderRunsAndEachStepReportsItsStatistics) {
  Deployment(platform_->base_url() + "/gather.ashx");
  testing_fakes::fake_ui ui;
  Walk(ui, true);
  ASSERT_TRUE(Eventually([&] { return Reports().size() >= 3; })) << Output();
  std::this_thread::sleep_for(300ms);  // room for a report too many, not a timing assertion
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u) << ::testing::PrintToString(reports);

  // After the log-in, in this order: the installed games (the library's
  // order), then this machine's hardware; no password digest in either.
  EXPECT_EQ(reports[0], R"(GET action=installed&JsonData={"userid":"user-1","password":"","ids":[1000001,1000002]})");
  EXPECT_EQ(reports[1], "GET " + statistics_text::HardwareQuery("user-1", HardwareInfo().GetInfo()));
  const auto hardware = JsonData(reports[1]);
  ASSERT_TRUE(hardware.IsObject()) << reports[1];
  std::vector<std::string> keys;
  for (const auto& m : hardware.GetObject()) keys.emplace_back(m.name.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{"userid", "password", "cpu", "gpu1", "gpu1_memory", "gpu2", "gpu2_memory",
                                            "directx", "os", "memory"}));
  EXPECT_STREQ(hardware["password"].GetString(), "");
  // Physical memory plus 100 MiB, in whole GiB.
  const auto physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(hardware["memory"].GetInt64(), static_cast<std::int64_t>((physical + 104857600) >> 30));
  for (const char* text : {"cpu", "os"}) {
    const std::string value = hardware[text].GetString();
    EXPECT_FALSE(value.empty()) << text;
    EXPECT_EQ(value.find(' '), std::string::npos) << text << ": blanks go as '+'";
  }

  // The install from the local folder: the whole app id, the body as it is.
  EXPECT_EQ(reports[2], R"(POST action=installsuccess&JsonData={"userid":"user-1","gameId":1000777})");
  for (const auto& r : reports) {
    EXPECT_EQ(r.find("secret"), std::string::npos) << r;
    EXPECT_EQ(r.find("tok"), std::string::npos) << r;
  }
}

TEST_F(DeveloperWalk, WithTheStatisticsEndpointClosedTheLogInInstallAndStartStillFinish) {
  Deployment("https://127.0.0.1:" + std::to_string(FreePort()) + "/gather.ashx");
  testing_fakes::fake_ui ui;
  Walk(ui, false);
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(Get("/version").empty()) << "the process lives on";
}

TEST_F(DeveloperWalk, WithTheStatisticsEndpointSilentTheLogInInstallAndStartStillFinish) {
  for (const char* method : {"GET", "POST"}) platform_->on(method, "/gather.ashx", fake::Reply::stall(60s));
  Deployment(platform_->base_url() + "/gather.ashx");
  testing_fakes::fake_ui ui;
  Walk(ui, false);
  EXPECT_FALSE(Get("/version").empty()) << "the process lives on";
  platform_->release_stalled();
}

}  // namespace
