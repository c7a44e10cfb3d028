// The recently played games and the category list end to end: two stand-in
// games (tests/fake_game) installed in the library, started one after the
// other through POST "/runapp"; each launch reply lists the recent category
// as it stands, newest first, and "/tags" names every category by its key.

#include "tests/e2e_library/library_fixture.h"

#include <unistd.h>

namespace {

using namespace library_e2e;
namespace fs = std::filesystem;

constexpr std::uint64_t kAlpha = 1000123, kBeta = 1000124;

class RecentGames : public LibraryEndToEnd {
 protected:
  void SetUp() override {
    LibraryEndToEnd::SetUp();
    // Program names of this run only: the process watcher looks for them by name.
    for (auto [id, project] : {std::pair{kAlpha, "Alpha"}, std::pair{kBeta, "Beta"}}) {
      const std::string program = project + std::to_string(::getpid()) + ".exe";
      GameFolder(project, 11);
      fs::create_directories(apps_ / project / "bin");
      fs::copy_file(fs::path(RAVO_PROGRAM).parent_path() / "fake_game", apps_ / project / "bin" / program);
      ManifestFile("app_" + std::to_string(id) + ".manifest", id);
      Serve(id, GameObject(id, project, project,
                           R"(,"gameLauncherExePath":"bin\\)" + program + R"(","gameRealRunExePath":"bin\\)" +
                               program + R"(")"));
    }
    platform_->on("GET", "/Box/mygame", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
    platform_->on("POST", "/Box/mygame", fake::Reply::json(R"({"resultCode":1,"result":null})"));
    platform_->on("GET", "/Box/MyActiveGames", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
    platform_->on("GET", "/Handler/identityCheck.ashx",
                  fake::Reply::json(R"({"resultCode":1,"result":{"Age":30,"CurTimestamp":1797264000,)"
                                    R"("CurDatetime":"2026-12-14 20:30:00","IsHoliday":true,"dailyLimitPlayTime":0}})"));
    platform_->on("POST", "/Box/launchapptime", fake::Reply::json(R"({"resultCode":1,"result":{"sessionId":77}})"));
    platform_->on("PUT", "/Box/launchapptime", fake::Reply::json(R"({"resultCode":1,"result":{"totaltime":5}})"));
    std::ofstream(root_ / "ravo.json", std::ios::trunc)
        << R"({"LogToStderr":true,"LocalApiPort":)" << port_ << R"(,"TimeScale":0.1,"ApiBaseUrl":")" << platform_->base_url()
        << R"(/","CaBundle":")" << platform_->ca_file().string() << R"(","FallbackApiBaseUrl":")"
        << platform_->base_url() << R"(/","MemberServiceUrl":")" << platform_->base_url()
        << R"(","AccountServiceUrl":")" << platform_->base_url() << "\"}";
  }

  // Pushes of the route for the game so far.
  static int Pushes(const testing_fakes::fake_ui& ui, const std::string& route, std::uint64_t game) {
    int n = 0;
    for (const auto& p : ui.pushes())
      n += p.route == route && p.body.find(R"({"app":{"id":)" + std::to_string(game) + ",") == 0;
    return n;
  }
  // One play through "/runapp"; the reply, once the play is accounted.
  std::string Play(const testing_fakes::fake_ui& ui, std::uint64_t game) {
    const int quits = Pushes(ui, "/appQuit", game);
    const std::string reply = Post("/runapp", R"({"id":)" + std::to_string(game) + R"(,"sync":2})");
    EXPECT_TRUE(Eventually([&] { return Pushes(ui, "/appQuit", game) > quits; })) << Output();
    return reply;
  }
  // The game's record as the local API gives it, without the reply's line end.
  std::string AppJson(std::uint64_t id) {
    std::string json = Get("/app?id=" + std::to_string(id));
    if (!json.empty()) json.pop_back();
    return json;
  }
  static std::vector<std::uint64_t> Ids(const rapidjson::Value& apps) {
    std::vector<std::uint64_t> ids;
    if (!apps.IsArray()) return ids;
    for (const auto& app : apps.GetArray()) ids.push_back(app["id"].GetUint64());
    return ids;
  }
};

TEST_F(RecentGames, EachLaunchReplyListsTheRecentGamesNewestFirst) {
  ASSERT_TRUE(StartAndWait()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);
  ASSERT_TRUE(Login()) << Output();

  struct Run {
    std::uint64_t game;
    std::vector<std::uint64_t> recent;  // the reply's "recentApps", by id
  };
  const std::vector<Run> runs = {
      {kAlpha, {kAlpha}},
      {kBeta, {kBeta, kAlpha}},
      {kAlpha, {kAlpha, kBeta}},  // played again: to the front, listed once
  };
  for (const auto& run : runs) {
    const std::string reply = Play(ui, run.game);
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(reply.c_str()).HasParseError()) << reply;
    const auto& data = doc["data"];
    std::vector<std::string> members;
    for (const auto& m : data.GetObject()) members.emplace_back(m.name.GetString());
    EXPECT_EQ(members, (std::vector<std::string>{"errorCode", "app", "recentApps", "saveTimeCheck"})) << reply;
    EXPECT_EQ(data["errorCode"].GetInt(), 10) << reply;
    EXPECT_EQ(data["app"]["id"].GetUint64(), run.game) << reply;
    EXPECT_EQ(Ids(data["recentApps"]), run.recent) << reply;
  }

  // With both games ended the records hold still: the whole reply, byte for
  // byte, for an app the library does not know.
  const std::string unknown = Post("/runapp", R"({"id":1000999,"sync":2})");
  EXPECT_EQ(unknown, R"({"result":1,"data":{"errorCode":0,"app":{},"recentApps":[)" + AppJson(kAlpha) + "," +
                         AppJson(kBeta) + R"(],"saveTimeCheck":{}}})" "\n");
}

TEST_F(RecentGames, TheCategoryListNamesEachCategoryByItsKey) {
  ASSERT_TRUE(StartAndWait()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);
  ASSERT_TRUE(Login()) << Output();
  for (std::uint64_t game : {kBeta, kAlpha}) {
    const std::string reply = Play(ui, game);
    ASSERT_NE(reply.find(R"("errorCode":10,)"), std::string::npos) << reply;
  }
  Post("/taggingapp", R"({"tag":"favorite","appId":1000124})");

  // "sf" holds every app by name; then the categories in key order.
  const std::string alpha = AppJson(kAlpha), beta = AppJson(kBeta);
  const std::string golden = R"([{"name":"sf","apps":[)" + alpha + "," + beta + R"(]},)"
                             R"({"name":"0","apps":[)" + beta + R"(]},)"
                             R"({"name":"1","apps":[)" + alpha + "," + beta + R"(]},)"
                             R"({"name":"hide11111111111111111111111111","apps":[]},)"
                             R"({"name":"unclassified000000000000000000","apps":[)" + alpha + R"(]}])" "\n";
  for (const char* route : {"/tags", "/appTagsWithoutRecent"}) EXPECT_EQ(Get(route), golden) << route;
}

}  // namespace
