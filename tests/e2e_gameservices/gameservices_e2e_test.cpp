// The game services in the built Ravo: after a log-in the achievements of
// the installed games the user's categories hold, the statistics and the
// game time are loaded for the user id of the log-in reply; a game then sets
// and clears achievements through "/protoapi/...", and reads its
// downloadable contents after "/appstart". One test starts the stand-in game
// of tests/fake_game through "/runapp" and lets it make those calls itself;
// another shows that a game lying in the library counts only once the user
// played it.

#include "foundation/deployment.h"
#include "gameservices/tests/info_service_fake.h"
#include "platform/process.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_platform/signature_check.h"
#include "tests/support/client_home.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/platform_categories.h"
#include "tests/support/temp_home.h"
#include "webapi/net_visit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gameservices_test::InfoService;

namespace {

constexpr auto kBound = 20s;
constexpr std::uint64_t kGame = 1000003;
constexpr char kUserId[] = "user-1";

template <class Condition>
bool Eventually(Condition condition) {
  return test_support::within(kBound, condition);
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GameServicesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.root();
    client_ = root_ / "client";
    const fs::path apps = client_ / "RavoAppLibrary/apps";
    fs::create_directories(apps / "Game/data");
    for (int i = 0; i < 11; ++i) std::ofstream(apps / "Game/data" / ("f" + std::to_string(i))) << "1234";
    std::ofstream(apps / ("app_" + std::to_string(kGame) + ".manifest"))
        << R"({"appid":)" << kGame << R"(,"name":"n","version":"1.0"})";
    test_support::place_program(RAVO_PROGRAM, client_);

    fake::Options options;
    options.folder = root_ / "platform";
    api_ = std::make_unique<fake::FakePlatform>(options);
    // The game's program: the stand-in game under a name of this test's own,
    // so that parallel tests do not take each other's process for a running game.
    game_ = apps / "Game/bin" / ("sg" + std::to_string(::getpid()) + ".exe");
    fs::create_directories(game_.parent_path());
    fs::copy_file(fs::path(RAVO_PROGRAM).parent_path() / "fake_game", game_);
    objects_[kGame] = R"({"gameId":1000003,"shortName":"G","projectName":"Game",)"
                      R"("appVersion":"1.0","packageId":1,"packageSizeMB":1,"installSizeMB":1,)"
                      R"("gameLauncherExePath":"bin\\)" + game_.filename().string() +
                      R"(","gameRealRunExePath":"bin\\)" + game_.filename().string() + R"("})";
    api_->on("GET", "/Game/app", [this](const fake::Request& r) {
      std::lock_guard lock(mutex_);
      auto it = objects_.find(std::strtoull(r.param("appid").c_str(), nullptr, 10));
      if (it == objects_.end()) return fake::Reply::json(R"({"resultCode":0,"result":null})");
      return fake::Reply::json(R"({"resultCode":1,"result":)" + it->second + "}");
    });
    // The user bought the game; the platform keeps the categories the client
    // uploads and answers them at the next log-in.
    api_->on("GET", "/Box/MyActiveGames", fake::Reply::json(R"({"resultCode":1,"result":[{"gameid":1000003}]})"));
    api_->on("POST", "/Box/mygame", [this](const fake::Request& r) {
      std::lock_guard lock(mutex_);
      categories_ = fake::envelope_data(r.body);
      return fake::Reply::json(R"({"resultCode":1,"result":null})");
    });
    api_->on("GET", "/Box/mygame", [this](const fake::Request&) {
      std::lock_guard lock(mutex_);
      return fake::Reply::json(
          test_support::categories_reply(categories_, [this](std::uint64_t id) { return objects_[id]; }));
    });
    api_->on("POST", "/Box/launchapptime", fake::Reply::json(R"({"resultCode":1,"result":{"sessionId":77}})"));
    api_->on("PUT", "/Box/launchapptime", fake::Reply::json(R"({"resultCode":1,"result":{"totaltime":5}})"));
    api_->on("GET", "/Handler/identityCheck.ashx",
             fake::Reply::json(R"({"resultCode":1,"result":{"Age":30,"CurTimestamp":1797264000,)"
                               R"("CurDatetime":"2026-12-14 20:30:00","IsHoliday":true,"dailyLimitPlayTime":0}})"));
    api_->on("POST", "/Account/token",
             fake::Reply::json(R"({"resultCode":1,"result":{"token":"tok","ravoId":4242,"nick":"N",)"
                               R"("avatar":"","userId":"user-1","isdev":0}})"));
    api_->on("GET", "/api/MemberAPI/MemberInfo",
             fake::Reply::json(R"({"resultCode":1,"data":{"memberstate":0,"expirestime":0}})"));
    api_->on("POST", "/Game/Dlcs",
             std::vector<fake::Reply>{
                 fake::Reply::json(R"({"resultCode":1,"result":[{"id":12,"name":"Sound Track"},{"id":11,"name":"Maps"}]})"),
                 fake::Reply::json(R"({"resultCode":1,"result":[{"id":11,"name":"Maps"}]})")});
    info_ = std::make_unique<InfoService>(*api_);
    info_->SetApps(kUserId, kGame, {{"WIN", 0, 1}, {"PLAT", 2, 1}});

    port_ = test_support::free_loopback_port();  // a free port for the core to take
    std::ofstream(root_ / "ravo.json") << R"({"LogToStderr":true,"LocalApiPort":)" << port_ << R"(,"TimeScale":0.1,"ApiBaseUrl":")"
                                       << api_->base_url() << R"(/","CaBundle":")" << api_->ca_file().string()
                                       << R"(","FallbackApiBaseUrl":")" << api_->base_url()
                                       << R"(/","MemberServiceUrl":")" << api_->base_url()
                                       << R"(","AchievementServiceUrl":")" << api_->base_url() << "\"}";
    home_.set("RAVO_CONFIG", root_ / "ravo.json");
    Trel::deployment::install(Trel::deployment::from_json("{}"));
  }

  void TearDown() override {
    if (pid_ > 0 && ended_.wait_for(0s) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      ended_.wait_for(kBound);
    }
    api_.reset();
  }

  void Start() {
    platform::spawn_options options;
    options.stderr_to_stdout = true;
    options.stdout_fd = ::open((root_ / "ravo.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = platform::spawn({(client_ / "Ravo").string()}, options).pid;
    ::close(options.stdout_fd);
    ASSERT_GT(pid_, 0);
    auto code = std::make_shared<std::promise<int>>();
    ended_ = code->get_future().share();
    platform::child_watcher::instance().watch(pid_, [code](bool, int c) { code->set_value(c); });
    ASSERT_TRUE(Eventually([&] { return !Get("/version").empty(); })) << Output();
  }

  // Ends the running client the way the desktop does, and waits for it.
  void Stop() {
    ::kill(pid_, SIGTERM);
    ASSERT_EQ(ended_.wait_for(kBound), std::future_status::ready) << Output();
  }

  std::string Url(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(port_) + route; }
  std::string Get(const std::string& route) { return NetVisit().get(Url(route), ""); }
  std::string Post(const std::string& route, const std::string& body) { return NetVisit().post(Url(route), body); }
  std::string Output() const { return ReadFile(root_ / "ravo.out"); }

  void LogIn() {
    Post("/login", R"({"username":"player","password":"secret","otp":"","isRememberMe":false,"isAutoLogin":false})");
  }

  test_support::temp_home home_;
  fs::path root_, client_, game_;
  int port_ = 0;
  int pid_ = -1;
  std::shared_future<int> ended_;
  std::unique_ptr<fake::FakePlatform> api_;
  std::unique_ptr<InfoService> info_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::string> objects_;  // "Game/app" objects by id
  std::string categories_;                        // the categories last uploaded
};

TEST_F(GameServicesEndToEnd, AGameSetsAchievementsAndReadsItsContentsAfterALogin) {
  Start();
  // Before any start of the game: the list is empty, not an error.
  EXPECT_EQ(Post("/dlcslist", R"({"ravoId":4242,"token":"t","appId":1000003})"), "{\"result\":1,\"data\":}\n");

  LogIn();
  ASSERT_TRUE(Eventually([&] { return !info_->Bodies("/MyInfo/MyGameTime").empty(); })) << Output();
  ASSERT_EQ(info_->Bodies("/MyInfo/MyAchievements").size(), 1u) << Output();
  EXPECT_EQ(info_->Bodies("/MyInfo/MyAchievements").front(), R"({"Token":"user-1","AppId":1000003,"LanCode":1})");
  EXPECT_EQ(info_->Bodies("/MyInfo/MyAchievementGradeStatistics").size(), 1u);

  // "WIN" (Base64 "V0lO") for the signed-in user; then for somebody else.
  EXPECT_EQ(Post("/protoapi/chat.SetUserAchievementRequest",
                 R"({"userRavoId":"4242","appId":1000003,"apiName":"V0lO","currentValue":1,"unlockValue":1,"isTryUnlock":true})"),
            "{\"result\":1,\"data\":{\"apiName\":\"WIN\",\"resultCode\":1}}\n");
  EXPECT_EQ(Post("/protoapi/chat.SetUserAchievementRequest",
                 R"({"userRavoId":"4243","appId":1000003,"apiName":"V0lO","isTryUnlock":true})"),
            "{\"result\":0,\"data\":{\"apiName\":\"WIN\",\"resultCode\":0}}\n");
  EXPECT_EQ(info_->Bodies("/MyInfo/SubMyAchievement"),
            std::vector<std::string>{
                R"({"UserRavoId":4242,"AppId":1000003,"ApiName":"WIN","CurrentValue":1,"UnlockValue":1,"IsTryUnlock":1,"Token":"user-1"})"});
  EXPECT_EQ(info_->Unlocks(kUserId, kGame, "WIN"), 1);
  // With every other achievement unlocked, the client submits the platinum one itself, once.
  EXPECT_TRUE(Eventually([&] { return info_->Unlocks(kUserId, kGame, "PLAT") == 1; }));
  EXPECT_EQ(info_->Bodies("/MyInfo/SubPlatinumAchi").size(), 1u);

  EXPECT_EQ(Post("/protoapi/chat.ClearUserAchievementRequest", R"({"userRavoId":4242,"appId":1000003,"apiName":"V0lO"})"),
            "{\"result\":1,\"data\":{\"apiName\":\"WIN\",\"resultCode\":1}}\n");
  EXPECT_FALSE(info_->Unlocked(kUserId, kGame, "WIN"));
  EXPECT_EQ(Post("/protoapi/sdk.RavoDiscountInfo", "{}"), "\n");

  // The service down: the game is told the set failed.
  info_->SetAnswer(InfoService::Answer::unavailable);
  EXPECT_EQ(Post("/protoapi/chat.SetUserAchievementRequest",
                 R"({"userRavoId":4242,"appId":1000003,"apiName":"V0lO","currentValue":1,"unlockValue":1,"isTryUnlock":true})"),
            "{\"result\":-1,\"data\":{\"apiName\":\"WIN\",\"resultCode\":-1}}\n");
  info_->SetAnswer(InfoService::Answer::accept);

  EXPECT_EQ(Get("/appstart?id=1000003"), "{\"result\":1,\"data\":}\n");
  EXPECT_EQ(Post("/dlcslist", R"({"ravoId":4242,"token":"t","appId":1000003})"),
            R"({"result":1,"data":[{"id":11,"name":"Maps","activateUnixTime":0,"isOwn":true,"isInstalled":true},)"
            R"({"id":12,"name":"Sound+Track","activateUnixTime":0,"isOwn":true,"isInstalled":true}]})"
            "\n");
  const std::string ask12 = R"({"ravoId":4242,"token":"t","appId":1000003,"dlcId":12})";
  EXPECT_EQ(Post("/isdlcinstalled", ask12), "{\"result\":1,\"data\":{\"dlcId\":12,\"isInstalled\":1}}\n");
  EXPECT_EQ(Post("/isdlcinstalled", R"({"ravoId":4242,"token":"t","appId":1000003,"dlcId":13})"),
            "{\"result\":1,\"data\":{\"dlcId\":13,\"isInstalled\":0}}\n");
  // The platform's list drops DLC 12: after the next start it is no longer there.
  Get("/appstart?id=1000003");
  EXPECT_EQ(Post("/isdlcinstalled", ask12), "{\"result\":1,\"data\":{\"dlcId\":12,\"isInstalled\":0}}\n");
  EXPECT_EQ(info_->BadCheckValues(), 0);
}

TEST_F(GameServicesEndToEnd, TheGameStartedThroughRunappMakesItsOwnCalls) {
  // What the game asks, in its order: its start, its contents, one
  // achievement set and cleared, a request for somebody else.
  std::ofstream(game_.string() + ".calls")
      << "GET /appstart?id=1000003\n"
         "POST /dlcslist {\"ravoId\":{ravoId},\"token\":\"t\",\"appId\":1000003}\n"
         "POST /isdlcinstalled {\"ravoId\":{ravoId},\"token\":\"t\",\"appId\":1000003,\"dlcId\":12}\n"
         "POST /isdlcinstalled {\"ravoId\":{ravoId},\"token\":\"t\",\"appId\":1000003,\"dlcId\":13}\n"
         "POST /protoapi/chat.SetUserAchievementRequest {\"userRavoId\":\"{ravoId}\",\"appId\":1000003,"
         "\"apiName\":\"V0lO\",\"currentValue\":1,\"unlockValue\":1,\"isTryUnlock\":true}\n"
         "POST /protoapi/chat.ClearUserAchievementRequest {\"userRavoId\":{ravoId},\"appId\":1000003,\"apiName\":\"V0lO\"}\n"
         "POST /protoapi/chat.SetUserAchievementRequest {\"userRavoId\":\"1\",\"appId\":1000003,\"apiName\":\"V0lO\"}\n";
  Start();
  LogIn();
  ASSERT_TRUE(Eventually([&] { return !info_->Bodies("/MyInfo/MyGameTime").empty(); })) << Output();

  const std::string reply = Post("/runapp", R"({"id":1000003,"sync":2})");
  EXPECT_EQ(reply.rfind(R"({"result":1,"data":{"errorCode":10,"app":{)", 0), 0u) << reply;
  const fs::path replies = game_.string() + ".replies";
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(replies));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return lines().size() == 8; })) << ReadFile(replies) << Output();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "user 4242",
                R"(GET /appstart?id=1000003 => {"result":1,"data":})",
                R"(POST /dlcslist => {"result":1,"data":[{"id":11,"name":"Maps","activateUnixTime":0,"isOwn":true,)"
                R"("isInstalled":true},{"id":12,"name":"Sound+Track","activateUnixTime":0,"isOwn":true,"isInstalled":true}]})",
                R"(POST /isdlcinstalled => {"result":1,"data":{"dlcId":12,"isInstalled":1}})",
                R"(POST /isdlcinstalled => {"result":1,"data":{"dlcId":13,"isInstalled":0}})",
                R"(POST /protoapi/chat.SetUserAchievementRequest => {"result":1,"data":{"apiName":"WIN","resultCode":1}})",
                R"(POST /protoapi/chat.ClearUserAchievementRequest => {"result":1,"data":{"apiName":"WIN","resultCode":1}})",
                R"(POST /protoapi/chat.SetUserAchievementRequest => {"result":0,"data":{"apiName":"WIN","resultCode":0}})",
            }));
  // The platform recorded the game's unlock once, then its clear; the
  // client submitted the platinum achievement that the unlock completed.
  EXPECT_EQ(info_->Unlocks(kUserId, kGame, "WIN"), 1);
  EXPECT_FALSE(info_->Unlocked(kUserId, kGame, "WIN"));
  EXPECT_EQ(info_->Bodies("/MyInfo/RevMyAchievement"),
            std::vector<std::string>{R"({"AppId":1000003,"ApiName":"WIN","Token":"user-1"})"});
  EXPECT_TRUE(Eventually([&] { return info_->Unlocks(kUserId, kGame, "PLAT") == 1; }));
  EXPECT_EQ(ReadFile(game_.string() + ".runs"), game_.parent_path().string() + "\n");
  EXPECT_EQ(info_->BadCheckValues(), 0);
}

TEST_F(GameServicesEndToEnd, TheLogInLoadsAchievementsOfTheInstalledGamesTheUsersCategoriesHold) {
  // Two games lie in the library beside the program; the platform lists
  // neither as bought, and the user's categories are empty.
  constexpr std::uint64_t kOther = 1000004;
  const fs::path other = client_ / "RavoAppLibrary/apps/Other/data";
  fs::create_directories(other);
  for (int i = 0; i < 11; ++i) std::ofstream(other / ("f" + std::to_string(i))) << "1234";
  std::ofstream(client_ / "RavoAppLibrary/apps/app_1000004.manifest")
      << R"({"appid":1000004,"name":"o","version":"1.0"})";
  {
    std::lock_guard lock(mutex_);
    objects_[kOther] = R"({"gameId":1000004,"shortName":"O","projectName":"Other","appVersion":"1.0",)"
                       R"("packageId":2,"packageSizeMB":1,"installSizeMB":1,"gameRealRunExePath":"bin\\o.exe"})";
  }
  api_->on("GET", "/Box/MyActiveGames", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
  const auto logInAndWait = [&](std::size_t logIns) {
    LogIn();
    // The services' log-in ends with the statistics of all apps.
    return Eventually([&] { return info_->Bodies("/MyInfo/MyAchievementGradeStatistics").size() == logIns; });
  };

  Start();
  ASSERT_TRUE(logInAndWait(1)) << Output();
  EXPECT_EQ(info_->Bodies("/MyInfo/MyAchievements"), std::vector<std::string>{}) << Output();

  // The game is played: it joins the categories, which reach the platform.
  const std::string played = Post("/runapp", R"({"id":1000003,"sync":2})");
  ASSERT_EQ(played.rfind(R"({"result":1,"data":{"errorCode":10,)", 0), 0u) << played << Output();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex_);
    return categories_.find("1000003") != std::string::npos;
  })) << Output();
  ASSERT_NO_FATAL_FAILURE(Stop());

  // A new start and log-in: the categories come back from the platform, and
  // the played game's achievements load; the other game's still do not.
  info_->Reset();
  Start();
  ASSERT_TRUE(logInAndWait(1)) << Output();
  EXPECT_EQ(info_->Bodies("/MyInfo/MyAchievements"),
            std::vector<std::string>{R"({"Token":"user-1","AppId":1000003,"LanCode":1})"})
      << Output();
}

}  // namespace
