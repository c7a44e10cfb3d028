// The game library end to end: the built Ravo in a temporary home, the fake
// platform serving "Game/app" and "Box/BoxStoreUrl", a library folder made by
// the test (the client folder's "RavoAppLibrary") and the fake
// user-interface listener. A recording stand-in of xdg-open comes first on
// the PATH.

#include "tests/e2e_library/library_fixture.h"

namespace {

using namespace library_e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(LibraryEndToEnd, AppRoutesAnswerFromThePlatformsRecordInTheirExactForm) {
  Serve(1000123, GameObject(1000123, "Big Game & Co/\\u03b2", "BigGame",
                            R"(,"gameRealRunExePath":"bin\\game.exe","configExePath":"cfg\\setup.exe")"));
  ASSERT_TRUE(StartAndWait()) << Output();
  EXPECT_EQ(Get("/apps"), "{}\n");

  EXPECT_EQ(Get("/app?id=100000"), "\n");
  EXPECT_EQ(Asked(100000), 0);
  const std::string golden =
      R"({"id":1000123,"name":"Big+Game+%26+Co%2F%CE%B2","torrentURL":"t","iconUrl":"i","backgroundUrl":"b",)"
      R"("hCoverUrl":"h","vCoverUrl":"v","storeUrl":"","officialWebsiteUrl":"","bbsUrl":"","version":"1.0.2",)"
      R"("packageId":77,"packageSizeMB":100,"installDiskSpaceMB":125,"cloudArchiveAuthority":1,)"
      R"("chargingMethod":2,"status":"noInstall","statusText":"","isWebGame":false,)"
      R"("realRunExe":"bin%5Cgame.exe","configExePath":"cfg\\setup.exe","pinyin":"","firstLetter":""})";
  EXPECT_EQ(Get("/app?id=1000123"), golden + "\n");
  EXPECT_EQ(Get("/app?id=1000123"), golden + "\n");
  EXPECT_EQ(Asked(1000123), 1);
  EXPECT_EQ(Get("/apps"), "{\"1000123\":" + golden + "}\n");

  // A forced lookup asks again.
  EXPECT_EQ(Get("/forceapp?id=1000123"), golden + "\n");
  EXPECT_EQ(Asked(1000123), 2);

  // The store page: asked for once, then kept in the record.
  EXPECT_EQ(Get("/appstore?id=1000123"), "https://store.example/1000123\n");
  EXPECT_EQ(Get("/appstore?id=1000123"), "https://store.example/1000123\n");
  EXPECT_EQ(storeAsked_, 1);

  // A game the platform does not know, and one that is not installed.
  EXPECT_EQ(Get("/app?id=1000999"), "\n");
  EXPECT_EQ(Get("/openappdir?appId=1000999"), R"({"result":0,"data":})" "\n");
  EXPECT_EQ(Get("/openappdir?appId=1000123"), R"({"result":0,"data":})" "\n");
  EXPECT_EQ(Get("/openappconfig?appId=1000123"), R"({"result":0,"data":})" "\n");
  EXPECT_EQ(Get("/openappsavedir?appId=1000123"), R"({"result":0,"data":})" "\n");
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.record"));

  // The manifest of a game without an install folder: the defaults, no file anywhere.
  const std::string manifest = Get("/manifest?appId=1000123");
  EXPECT_NE(manifest.find("\"appid\": 1000123"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"language\": \"zh_Hans\""), std::string::npos) << manifest;
  EXPECT_TRUE(fs::is_empty(apps_));
  EXPECT_FALSE(fs::exists(client_ / "app_1000123.manifest"));
}

TEST_F(LibraryEndToEnd, AppEventsCarryTheRecordAndReservedIdsPushNothing) {
  Serve(1000123, GameObject(1000123, "Game", "Game"));
  Serve(1000124, GameObject(1000124, "", "Nameless"));
  ASSERT_TRUE(StartAndWait()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);

  const int second = Start({"pelmo://runapp?id=1000123"});
  EXPECT_EQ(Exit(second).wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(ui.wait_for(1)) << Output();
  const std::string app = Get("/app?id=1000123");
  ASSERT_FALSE(app.empty());
  const std::string record = app.substr(0, app.size() - 1);
  EXPECT_EQ(ui.pushes()[0].route, "/cmdline");
  EXPECT_EQ(ui.pushes()[0].body, R"({"app":)" + record + R"(,"cmd":21})");

  Post("/appquit", R"({"appId":100000})");   // a reserved id: nothing
  Post("/appquit", R"({"appId":1000999})");  // unknown to the platform: nothing
  Post("/appquit", R"({"appId":1000124})");  // a record without a name has no app JSON: nothing
  Post("/appquit", R"({"appId":1000123})");
  ASSERT_TRUE(ui.wait_for(2)) << Output();
  std::this_thread::sleep_for(300ms);  // room for a wrong push to arrive, not a timing assertion
  const auto pushes = ui.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].route, "/appQuit");
  EXPECT_EQ(pushes[1].body, R"({"app":)" + record + "}");
  EXPECT_EQ(Asked(100000), 0);
}

TEST_F(LibraryEndToEnd, RefundIsAnsweredWithTheAppsStateAndHostileTextsStayJson) {
  const std::string nasty = R"(q\"b\\c\n\u0001)";
  Serve(1000123, GameObject(1000123, nasty, "Game", R"(,"gameRealRunExePath":")" + nasty + R"(","configExePath":")" +
                                                         nasty + "\""));
  ASSERT_TRUE(StartAndWait()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);
  const int second = Start({"pelmo://refund?appId=1000123&orderId=A1"});
  EXPECT_EQ(Exit(second).wait_for(kBound), std::future_status::ready);
  ASSERT_TRUE(ui.wait_for(1)) << Output();
  const auto push = ui.pushes()[0];
  EXPECT_EQ(push.route, "/refundresponse");
  const std::string app = Get("/app?id=1000123");
  EXPECT_EQ(push.body, R"("app":)" + app.substr(0, app.size() - 1) +
                           R"(,"isAppRunning":0,"isDownloading":0,"orderId":"A1")");
  rapidjson::Document doc;
  doc.Parse(("{" + push.body + "}").c_str());
  EXPECT_FALSE(doc.HasParseError()) << push.body;
  doc.Parse(Get("/apps").c_str());
  EXPECT_FALSE(doc.HasParseError());

  // An unknown app gets no answer.
  Start({"pelmo://refund?appId=1000999&orderId=A2"});
  Post("/appquit", R"({"appId":1000123})");
  ASSERT_TRUE(ui.wait_for(2));
  EXPECT_EQ(ui.pushes()[1].route, "/appQuit");
}

}  // namespace

namespace {

TEST_F(LibraryEndToEnd, HostileRouteValuesAreAnsweredAndTheProcessLivesOn) {
  Serve(1000123, GameObject(1000123, "Game", "Game"));
  ASSERT_TRUE(StartAndWait()) << Output();
  struct Case {
    const char* method;
    std::string route;
    std::string body;
    std::string reply;
  };
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      {"GET", "/app?id=abc", "", "\n"},
      {"GET", "/app?id=-1", "", "\n"},
      {"GET", "/app?id=18446744073709551615", "", "\n"},
      {"GET", "/app?id=" + std::string(3000, '9'), "", "\n"},
      {"GET", "/forceapp?id=0", "", "\n"},
      {"GET", "/manifest?appId=%00", "", "\n"},
      {"POST", "/manifest", nested, "\n"},
      {"POST", "/manifest", R"({"appid":1000123,"name":")" + std::string(1 << 20, 'x') + "\"}", ""},
      {"POST", "/manifest", R"({"appid":"1000123\u0000"})", ""},
      {"GET", "/openappdir?appId=1000123&appId=1", "", R"({"result":0,"data":})" "\n"},
      {"GET", "/openappsavedir?appId=../../etc", "", R"({"result":0,"data":})" "\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = c.method == std::string("GET") ? Get(c.route) : Post(c.route, c.body);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.route.substr(0, 80);
    }
  }
  // Many lookups at once.
  std::vector<std::future<std::string>> many;
  for (int i = 0; i < 32; ++i) many.push_back(std::async(std::launch::async, [this] { return Get("/apps"); }));
  for (auto& f : many) EXPECT_NE(f.get().find("1000123"), std::string::npos);
  EXPECT_EQ(Asked(1000123), 1);
  EXPECT_NE(Get("/version"), "");
}

}  // namespace

namespace {

TEST_F(LibraryEndToEnd, ScanAfterLoginFindsTheInstalledGamesAndTheirManifestsAndFolders) {
  GameFolder("WithList", 12, true, 2);
  GameFolder("Broken", 12, true, 3);
  GameFolder("Many", 11);
  GameFolder("Few", 10);
  GameFolder("Eight", 11);
  for (std::uint64_t id : {1000001, 1000002, 1000003, 1000004, 1000006}) ManifestFile("app_" + std::to_string(id) + ".manifest", id);
  ManifestFile("app_10000005.manifest", 10000005);
  ManifestFile("app_0100000.manifest", 100000);          // a reserved id: never asked for
  ManifestFile("app_1000007.manifest.bak", 1000007);     // not a manifest's name
  ManifestFile("APP_1000008.manifest", 1000008);
  fs::create_directories(apps_ / "WithList/cfg");
  fs::create_directories(apps_ / "WithList/save");
  Recorder(apps_ / "WithList/cfg/setup.sh", root_ / "setup.record");
  Serve(1000001, GameObject(1000001, "With list", "WithList",
                            R"(,"configExePath":"cfg\\setup.sh","saveDataParentDirectory":5,"saveDataSubDirectory":"save\\")"));
  Serve(1000002, GameObject(1000002, "Broken", "Broken"));
  Serve(1000003, GameObject(1000003, "Many", "Many"));
  Serve(1000004, GameObject(1000004, "Few", "Few"));
  Serve(10000005, GameObject(10000005, "Eight digits", "Eight"));
  // Platform paths that climb out of the library: nothing is judged, opened or started there.
  Serve(1000006, GameObject(1000006, "Climber", "..",
                            R"(,"configExePath":"..\\..\\..\\bin\\xdg-open","saveDataParentDirectory":5,"saveDataSubDirectory":"..\\..")"));
  for (std::uint64_t id : {1000007, 1000008}) Serve(id, GameObject(id, "X", "X"));

  ASSERT_TRUE(StartAndWait()) << Output();
  EXPECT_EQ(Get("/apps"), "{}\n");
  ASSERT_TRUE(Login()) << Output();
  EXPECT_EQ(Statuses(), (std::map<std::string, std::string>{{"1000001", "installed"},
                                                            {"1000002", "installedButHasError"},
                                                            {"1000003", "installed"},
                                                            {"1000004", "noInstall"},
                                                            {"10000005", "installed"},
                                                            {"1000006", "noInstall"}}));
  for (std::uint64_t id : {1000001, 1000002, 1000003, 1000004, 10000005, 1000006}) EXPECT_EQ(Asked(id), 1) << id;
  for (std::uint64_t id : {100000, 1000007, 1000008}) EXPECT_EQ(Asked(id), 0) << id;

  // A forced lookup keeps what the scan found.
  EXPECT_NE(Get("/forceapp?id=1000002").find(R"("status":"installedButHasError")"), std::string::npos);
  EXPECT_EQ(Asked(1000002), 2);

  // The shell routes start the stand-ins inside the game's folder.
  const std::string folder = (apps_ / "WithList").string() + "/";
  EXPECT_EQ(Get("/openappdir?appId=1000001"), R"({"result":1,"data":})" "\n");
  EXPECT_EQ(Get("/openappsavedir?appId=1000001"), R"({"result":1,"data":})" "\n");
  EXPECT_EQ(Get("/openappconfig?appId=1000001"), R"({"result":1,"data":})" "\n");
  EXPECT_EQ(Get("/openappconfig?appId=1000006"), R"({"result":0,"data":})" "\n");
  EXPECT_EQ(Get("/openappsavedir?appId=1000006"), R"({"result":0,"data":})" "\n");
  EXPECT_EQ(Get("/openappdir?appId=1000006"), R"({"result":0,"data":})" "\n");
  // The stand-ins run side by side: wait for both lines.
  ASSERT_TRUE(Eventually([&] {
    const std::string record = ReadFile(root_ / "xdg-open.record");
    return std::count(record.begin(), record.end(), '\n') >= 2;
  }));
  const std::string opened = ReadFile(root_ / "xdg-open.record");
  EXPECT_NE(opened.find(folder + "|"), std::string::npos) << opened;
  EXPECT_NE(opened.find(folder + "save|"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("Climber"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !ReadFile(root_ / "setup.record").empty(); }));
  EXPECT_EQ(ReadFile(root_ / "setup.record"), "|" + folder + "cfg\n");

  // The manifest of an installed game without one is made with the defaults;
  // a change touches exactly the four user values.
  fs::remove(apps_ / "app_1000003.manifest");
  const std::string made = Get("/manifest?appId=1000003");
  EXPECT_EQ(made, ReadFile(apps_ / "app_1000003.manifest") + "\n");
  EXPECT_LT(made.find("\"appid\": 1000003"), made.find("\"region\": \"CN\""));
  EXPECT_LT(made.find("\"package\""), made.find("\"user_custom_config\""));
  Post("/manifest", R"({"appid":1000001,"name":"changed","version":"9","region":"KR","user_custom_config":)"
                    R"({"auto_update_behavior":"3","language":"en","cloud_storage":1,"is_game_overlayer_enable":true}})");
  const std::string changed = ReadFile(apps_ / "app_1000001.manifest");
  for (const char* kept : {R"("name": "n")", R"("version": "1.0")", R"("region": "")", R"("auto_update_behavior": 3)",
                           R"("language": "en")", R"("cloud_storage": 1)", R"("is_game_overlayer_enable": true)"})
    EXPECT_NE(changed.find(kept), std::string::npos) << kept << "\n" << changed;
  EXPECT_FALSE(fs::exists(root_ / "app_1000006.manifest"));
  EXPECT_FALSE(fs::exists(apps_.parent_path().parent_path() / "app_1000006.manifest"));
}

TEST_F(LibraryEndToEnd, KillDuringManifestWritesLeavesAWholeManifest) {
  GameFolder("Game", 11);
  ManifestFile("app_1000001.manifest", 1000001);
  Serve(1000001, GameObject(1000001, "Game", "Game"));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(StartAndWait()) << Output();
    ASSERT_TRUE(Login()) << Output();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; ++i)
        Post("/manifest", R"({"appid":1000001,"user_custom_config":{"cloud_storage":)" + std::to_string(i) + "}}");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 70 * round));
    ::kill(runs_.back().first, SIGKILL);
    runs_.back().second.wait_for(kBound);
    stop = true;
    writer.join();
    const std::string text = ReadFile(apps_ / "app_1000001.manifest");
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << "round " << round << ": " << text;
    EXPECT_EQ(doc["appid"].GetUint64(), 1000001u);
    EXPECT_EQ(std::string(doc["version"].GetString()), "1.0");
    fs::remove(root_ / "ravo.out");  // the next round's log starts afresh
  }
}

}  // namespace

// Game launch end to end: the stand-in game of tests/fake_game installed in
// the library under a name of its own, started by POST "/runapp".
class LaunchEndToEnd : public LibraryEndToEnd {
 protected:
  static constexpr std::uint64_t kGame = 1000123;

  void InstallGame() {
    name_ = "eg" + std::to_string(::getpid()) + ".exe";
    GameFolder("Game", 11);
    fs::create_directories(apps_ / "Game/bin");
    fs::copy_file(fs::path(RAVO_PROGRAM).parent_path() / "fake_game", Program());
    ManifestFile("app_1000123.manifest", kGame);
    Serve(kGame, GameObject(kGame, "Game", "Game",
                            R"(,"gameLauncherExePath":"bin\\)" + name_ + R"(","gameRealRunExePath":"bin\\)" + name_ +
                                R"(","runParam":"-x \"a b\"")"));
    platform_->on("POST", "/Box/launchapptime", fake::Reply::json(R"({"resultCode":1,"result":{"sessionId":77}})"));
    platform_->on("PUT", "/Box/launchapptime", fake::Reply::json(R"({"resultCode":1,"result":{"totaltime":5}})"));
  }
  void Identity(int age, int limit) {
    platform_->on("GET", "/Handler/identityCheck.ashx",
                  fake::Reply::json(R"({"resultCode":1,"result":{"Age":)" + std::to_string(age) +
                                    R"(,"CurTimestamp":1797264000,"CurDatetime":"2026-12-14 20:30:00",)"
                                    R"("IsHoliday":true,"dailyLimitPlayTime":)" + std::to_string(limit) + "}}"));
  }
  // The deployment with another time scale and the account service on the fake.
  void Deployment(double timeScale) {
    std::ofstream(root_ / "ravo.json") << R"({"LogToStderr":true,"LocalApiPort":)" << port_ << R"(,"TimeScale":)" << timeScale
                                       << R"(,"ApiBaseUrl":")" << platform_->base_url() << R"(/","CaBundle":")"
                                       << platform_->ca_file().string() << R"(","FallbackApiBaseUrl":")"
                                       << platform_->base_url() << R"(/","MemberServiceUrl":")"
                                       << platform_->base_url() << R"(","AccountServiceUrl":")"
                                       << platform_->base_url() << "\"}";
  }
  fs::path Program() const { return apps_ / "Game/bin" / name_; }
  // Starts Ravo, logs in with `ui` listening and starts the game through
  // "/runapp"; the game runs until something ends it.
  void RunHeldGame(testing_fakes::fake_ui& ui) {
    std::ofstream(Program().string() + ".hold");
    ASSERT_TRUE(StartAndWait()) << Output();
    Listen(ui);
    ASSERT_TRUE(Login()) << Output();
    const std::string reply = Post("/runapp", R"({"id":1000123,"sync":2})");
    EXPECT_NE(reply.find(R"("errorCode":10,)"), std::string::npos) << reply;
  }
  std::vector<std::string> Routes(const testing_fakes::fake_ui& ui) {
    std::vector<std::string> routes;
    for (const auto& p : ui.pushes()) routes.push_back(p.route);
    return routes;
  }
  bool Pushed(const testing_fakes::fake_ui& ui, const std::string& route) {
    return Eventually([&] {
      auto r = Routes(ui);
      return std::find(r.begin(), r.end(), route) != r.end();
    });
  }
  std::vector<int> PutStates() {
    std::vector<int> states;
    for (const auto& r : platform_->requests()) {
      if (r.method != "PUT" || r.path != "/Box/launchapptime") continue;
      const auto at = r.body.find("\"state\":");
      states.push_back(at == std::string::npos ? -1 : r.body[at + 8] - '0');
    }
    return states;
  }
  // The one file of that name under the test's home, "" when none.
  fs::path Find(const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(root_ / "home"))
      if (e.path().filename() == name) return e.path();
    return {};
  }

  std::string name_;
};

TEST_F(LaunchEndToEnd, AGameStartedByTheUserInterfaceIsWatchedAndAccounted) {
  InstallGame();
  Identity(30, 0);
  Deployment(0.1);
  ASSERT_TRUE(StartAndWait()) << Output();
  testing_fakes::fake_ui ui;
  Listen(ui);
  ASSERT_TRUE(Login()) << Output();
  const std::string reply = Post("/runapp", R"({"id":1000123,"sync":2})");
  EXPECT_EQ(reply.rfind(R"({"result":1,"data":{"errorCode":10,"app":{)", 0), 0u) << reply;
  ASSERT_TRUE(Pushed(ui, "/appQuit")) << Output();
  EXPECT_TRUE(Pushed(ui, "/appStart"));
  EXPECT_EQ(ReadFile(Program().string() + ".runs"), (apps_ / "Game/bin").string() + " [-x] [a b]\n");
  EXPECT_TRUE(Eventually([&] { return !Find(std::to_string(kGame) + ".json").empty(); })) << Output();
  EXPECT_FALSE(Find("user.dat").empty());
  EXPECT_TRUE(Eventually([&] { return PutStates().size() >= 2; }));
  const auto states = PutStates();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), 0);
  EXPECT_EQ(states.back(), 2);
  // "1" while any cloud-save transfer program runs on the machine: the
  // transfer tests beside this one start theirs.
  EXPECT_TRUE(Eventually([&] { return Get("/prequit") == "0\n"; }));
}

// The user interface closes a running game: "/shutdownapp" answers at once
// and the game ends a moment later, accounted as any other end.
TEST_F(LaunchEndToEnd, ShutdownAppEndsTheRunningGame) {
  InstallGame();
  testing_fakes::fake_ui ui;
  RunHeldGame(ui);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Pushed(ui, "/appStart")) << Output();
  EXPECT_EQ(Post("/shutdownapp", R"({"appId":1000123})"), "\n");
  ASSERT_TRUE(Pushed(ui, "/appQuit") || Pushed(ui, "/appExitsAbnormally")) << Output();
  EXPECT_TRUE(fs::exists(Program().string() + ".hold"));  // the game did not end by itself
  EXPECT_TRUE(Eventually([&] { return Get("/prequit") == "0\n"; }));
}

TEST_F(LaunchEndToEnd, AMinorsDailyLimitWarnsThenEndsTheGame) {
  InstallGame();
  Identity(15, 12);
  Deployment(0.005);  // a minute lasts 0.3 s
  std::ofstream(client_ / "CN.zh_Hans.rl");
  testing_fakes::fake_ui ui;
  RunHeldGame(ui);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Pushed(ui, "/appQuit")) << Output();
  std::vector<std::string> limits;
  for (const auto& p : ui.pushes())
    if (p.route == "/antiAddiction") limits.push_back(p.body);
  ASSERT_EQ(limits.size(), 2u) << Output();
  EXPECT_NE(limits[0].find(R"("remainPalyTime":12,"ageLevel":5,"text":{"title": ")"), std::string::npos);
  EXPECT_TRUE(Pushed(ui, "/appExitsAbnormally"));
  EXPECT_TRUE(fs::exists(Program().string() + ".hold"));  // the game did not end by itself
  EXPECT_TRUE(Eventually([&] { return !PutStates().empty() && PutStates().back() == 2; }));
  // Asked only now: a game that asks for its limit shows the limits itself
  // (its overlay), so asked while the client had not yet taken the game, the
  // client would leave the limit to the game and never end it.
  const std::string state = Get("/antiaddiction?id=1000123");
  EXPECT_NE(state.find(R"("remainPalyTime":12,"ageLevel":5)"), std::string::npos) << state;
}
