// The game services against a fake info service and a fake platform API:
// what the log-in loads, the set rules of achievements, the platinum
// achievement, downloadable-content lists and game time.

#include "gameservices/ravo_factory.h"
#include "gameservices/service_requests.h"
#include "gameservices/tests/info_service_fake.h"
#include "tests/support/eventually.h"
#include "webapi/tests/platform_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using gameservices_test::Achievement;
using gameservices_test::InfoService;
namespace bus = Trel::bus;
using namespace std::chrono_literals;

// Used as the session's id and as UserRavoId in the bodies the service receives.
constexpr std::uint64_t kRavoId = 7;
// Sent as "Token" in every request body checked below.
const std::string kUserId = "user-7";

// Used for results that arrive through the bus on another thread, so they are polled up to a bound
// instead of read at once.
bool Within(std::chrono::milliseconds bound, const std::function<bool()>& condition) {
  return test_support::within(bound, condition);
}

class GameServicesTest : public webapi_test::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The fifth argument is appended into the settings object, hence its leading comma; it points
    // the achievement service at the fake api with a trailing slash.
    webapi_test::install_settings(api_->base_url(), "http://127.0.0.1:9", api_->ca_file(),
                                  R"(,"AchievementServiceUrl":")" + api_->base_url() + "/\"");
    // The session set here is what check_user_envelope verifies on the downloadable-content
    // requests.
    ClientRequest::SetCurrentSession(kRavoId, "login-token");
    info_ = std::make_unique<InfoService>(*api_);
    GameServicesContext context;
    context.bus = &bus_;
    context.user = &user_;
    context.games = &games_;
    // Subscribed before the factory exists so that no unlock event raised during a log-in is
    // missed.
    bus::subscribe<kAchievementUnlocked>(
        bus_, [this](unsigned long long, chat::UserAchievementInfo) { ++unlockedEvents_; }, "test");
    factory_ = std::make_unique<RavoFactory>(context);
  }
  void TearDown() override {
    // The factory is destroyed before the base class tears down the fake servers it may still be
    // calling.
    factory_.reset();
    PlatformTest::TearDown();
  }
  // The static_cast requires GetAchievement to return a RavoAchievement; every test here relies on
  // that.
  RavoAchievement& Achievements() { return static_cast<RavoAchievement&>(*factory_->GetAchievement()); }
  std::shared_ptr<chat::SetUserAchievementRequest> Set(std::int64_t app, const std::string& name, std::int64_t current,
                                                       std::int64_t unlock, bool tryUnlock) {
    auto r = std::make_shared<chat::SetUserAchievementRequest>();
    r->set_user_ravo_id(kRavoId);
    r->set_app_id(app);
    r->set_api_name(name);
    r->set_current_value(current);
    r->set_unlock_value(unlock);
    r->set_is_try_unlock(tryUnlock);
    r->set_user_token(kUserId);
    return r;
  }

  // installed_ is declared before games_, which is built from it; one test clears it before the
  // log-in.
  Trel::bus::ravo_bus bus_{1};
  std::vector<std::uint64_t> installed_ = {100, 200};
  const gameservices_test::SignedInUser user_{kRavoId, kUserId};
  const gameservices_test::ListedApps games_{installed_};
  std::unique_ptr<InfoService> info_;
  std::atomic<int> unlockedEvents_{0};
  std::unique_ptr<RavoFactory> factory_;
};

TEST_F(GameServicesTest, LoginLoadsEveryInstalledAppThenTheStatisticsThenTheGameTime) {
  // Each row gives an achievement's name, then grade; grade 2 is the platinum one, and the fourth
  // field marks it already unlocked.
  info_->SetApps(kUserId, 100, {{"A", 0, 1}, {"B", 1, 10}, {"P", 2, 1}});
  info_->SetApps(kUserId, 200, {{"X", 0, 1, true}, {"P2", 2, 1}});
  factory_->OnLogin();
  // Platinum checks run on their own thread; waiting here makes the request list complete before
  // it is read.
  Achievements().WaitForPlatinumChecks();
  // The log-in's own requests in order (platinum submissions and their
  // refreshes run beside them on their own thread).
  const auto paths = info_->Paths();
  // Gives the index of the first request with that path, or paths.size() when it was never sent.
  const auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  const auto statistics = at("/MyInfo/MyAchievementGradeStatistics");
  // At least two achievement lists (one per installed app) must come before the grade statistics.
  EXPECT_GE(std::count(paths.begin(), paths.begin() + statistics, "/MyInfo/MyAchievements"), 2);
  EXPECT_LT(statistics, at("/MyInfo/MyGameTime"));
  // Fails when no game-time request was sent at all, since the index would then equal
  // paths.size().
  EXPECT_LT(at("/MyInfo/MyGameTime"), static_cast<long>(paths.size()));
  auto lists = info_->Bodies("/MyInfo/MyAchievements");
  ASSERT_GE(lists.size(), 2u);
  EXPECT_EQ(lists[0], R"({"Token":"user-7","AppId":100,"LanCode":1})");
  // The statistics request carries an empty app list and the game-time request app 0.
  EXPECT_EQ(info_->Bodies("/MyInfo/MyAchievementGradeStatistics"),
            std::vector<std::string>{R"({"Token":"user-7","AppIds":[]})"});
  EXPECT_EQ(info_->Bodies("/MyInfo/MyGameTime"), std::vector<std::string>{R"({"Token":"user-7","AppId":0})"});
  // Only app 200 has nothing locked but its platinum achievement: one submission.
  EXPECT_EQ(info_->Bodies("/MyInfo/SubPlatinumAchi"),
            std::vector<std::string>{R"({"UserRavoId":7,"AppId":200,"Token":"user-7"})"});
  // App 100 still has A and B locked, so only app 200's platinum is submitted and unlocked once.
  EXPECT_EQ(info_->Unlocks(kUserId, 200, "P2"), 1);
  EXPECT_EQ(info_->BadCheckValues(), 0);
  EXPECT_TRUE(Within(5s, [&] { return unlockedEvents_ == 1; }));
}

TEST_F(GameServicesTest, PlatinumAcceptedButStillListedLockedIsSubmittedOnce) {
  info_->SetApps(kUserId, 200, {{"X", 0, 1, true}, {"P2", 2, 1}});
  info_->SetAnswer(InfoService::Answer::accept);
  // A service that accepts the platinum submission and keeps listing it locked.
  api_->on("POST", "/MyInfo/SubPlatinumAchi", fake::Reply::json(R"({"resultCode":1,"result":{}})"));
  factory_->OnLogin();
  Achievements().WaitForPlatinumChecks();
  Achievements().RequestMyAchievementInfo(kUserId, 200);
  // The second wait lets the check triggered by the extra list request finish before requests are
  // counted.
  Achievements().WaitForPlatinumChecks();
  std::size_t platinum = 0;
  for (const auto& r : api_->requests()) platinum += r.path == "/MyInfo/SubPlatinumAchi";
  EXPECT_EQ(platinum, 1u);
}

// (achievement, current, unlock, try) -> result, body sent ("" for none), unlocks counted
TEST_F(GameServicesTest, SetRules) {
  info_->SetApps(kUserId, 100, {{"A", 0, 1}, {"B", 1, 10}, {"C", 1, 2}, {"P", 2, 1}});
  factory_->OnLogin();
  struct row {
    std::string name;
    std::int64_t current, unlock;
    bool tryUnlock;
    int result;
    std::string body;
    int unlocks;
  };
  // B reaching exactly its unlock value is sent as a try-unlock though the game did not ask, and
  // unlocks; C at 5 over 2 is sent without it and unlocks nothing.
  const row rows[] = {
      {"C", 5, 2, false, 1, R"({"UserRavoId":7,"AppId":100,"ApiName":"C","CurrentValue":5,"UnlockValue":2,"IsTryUnlock":0,"Token":"user-7"})", 0},
      {"B", 10, 10, false, 1, R"({"UserRavoId":7,"AppId":100,"ApiName":"B","CurrentValue":10,"UnlockValue":10,"IsTryUnlock":1,"Token":"user-7"})", 1},
      {"A", 1, 1, true, 1, R"({"UserRavoId":7,"AppId":100,"ApiName":"A","CurrentValue":1,"UnlockValue":1,"IsTryUnlock":1,"Token":"user-7"})", 1},
      {"A", 1, 1, true, 1, R"({"UserRavoId":7,"AppId":100,"ApiName":"A","CurrentValue":1,"UnlockValue":1,"IsTryUnlock":1,"Token":"user-7"})", 1},
      {"P", 1, 1, true, 0, "", 0},
      {"nosuch", 1, 1, true, 0, "", 0},
      {"A\",\"Token\":\"x", 1, 1, true, 0, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " " + std::to_string(r.current) + "/" + std::to_string(r.unlock));
    const auto before = info_->Bodies("/MyInfo/SubMyAchievement").size();
    EXPECT_EQ(Achievements().SetUserAchievement(Set(100, r.name, r.current, r.unlock, r.tryUnlock)), r.result);
    auto sent = info_->Bodies("/MyInfo/SubMyAchievement");
    if (r.body.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), r.body);
    }
    EXPECT_EQ(info_->Unlocks(kUserId, 100, r.name), r.unlocks);
  }
  EXPECT_EQ(info_->BadCheckValues(), 0);
  // B and A became unlocked once each; the second set of A did not announce it again.
  EXPECT_TRUE(Within(5s, [&] { return unlockedEvents_ == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(unlockedEvents_, 2);
}

// How the service answers -> the code a game gets; nothing is reported done that was not.
TEST_F(GameServicesTest, SetAndClearReportTheServicesAnswer) {
  info_->SetApps(kUserId, 100, {{"A", 0, 1}});
  factory_->OnLogin();
  struct row {
    InfoService::Answer answer;
    int code;
  };
  // A refusal passes the service's code through (5), every missing, unavailable or cut reply
  // becomes kAchievementNoReply, and only acceptance gives 1.
  const row rows[] = {{InfoService::Answer::refuse, 5},   {InfoService::Answer::empty, kAchievementNoReply},
                      {InfoService::Answer::unavailable, kAchievementNoReply},
                      {InfoService::Answer::cut, kAchievementNoReply}, {InfoService::Answer::accept, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.answer));
    info_->SetAnswer(r.answer);
    EXPECT_EQ(Achievements().SetUserAchievement(Set(100, "A", 1, 1, true)), r.code);
    auto clear = std::make_shared<chat::ClearUserAchievementRequest>();
    clear->set_app_id(100);
    clear->set_api_name("A");
    clear->set_user_token(kUserId);
    // The clear request gets the same code as the set under each answer.
    EXPECT_EQ(Achievements().ClearUserAchievement(clear), r.code);
    // Each row ends with acceptance restored, so the next row starts from a normal service.
    info_->SetAnswer(InfoService::Answer::accept);
  }
  EXPECT_EQ(info_->Bodies("/MyInfo/RevMyAchievement").back(), R"({"AppId":100,"ApiName":"A","Token":"user-7"})");
  // The last row's accepted clear relocks A, and only the accepted set was counted as an unlock.
  EXPECT_FALSE(info_->Unlocked(kUserId, 100, "A"));
  EXPECT_EQ(info_->Unlocks(kUserId, 100, "A"), 1);
}

TEST_F(GameServicesTest, SetForAnAppNotCachedFetchesItsListAndSubmitsInOneCall) {
  info_->SetApps(kUserId, 300, {{"Z", 0, 1}});
  // With no installed apps, the log-in loads no list, so app 300's list is first fetched by the
  // set call itself.
  installed_.clear();
  factory_->OnLogin();
  // Clears recorded requests so paths starts with what the set call sent.
  info_->Reset();
  EXPECT_EQ(Achievements().SetUserAchievement(Set(300, "Z", 1, 1, true)), 1);
  const auto paths = info_->Paths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/MyInfo/MyAchievements");
  EXPECT_EQ(paths[1], "/MyInfo/SubMyAchievement");
  EXPECT_EQ(info_->Unlocks(kUserId, 300, "Z"), 1);
}

TEST_F(GameServicesTest, SubtotalsOfAnAppAndOfAllApps) {
  // All four are unlocked: two of grade 0, one of grade 1 and the platinum, so the ratio is 1.
  info_->SetApps(kUserId, 100, {{"a", 0, 1, true}, {"b", 0, 1, true}, {"c", 1, 1, true}, {"p", 2, 1, true}});
  info_->SetGradeStatistics(
      R"({"resultCode":1,"result":[{"grade":0,"number":4},{"grade":1,"number":3},{"grade":2,"number":2},{"grade":3,"number":1}]})");
  factory_->OnLogin();
  AchievementSubtotal app;
  ASSERT_TRUE(Achievements().GetAppAchievementSubtotal(100, &app));
  // Figures are read in the order grade2, grade0, grade1, grade3, so this app gives {1, 2, 1, 0}.
  EXPECT_EQ(std::vector<int>({app.grade2, app.grade0, app.grade1, app.grade3}), std::vector<int>({1, 2, 1, 0}));
  EXPECT_FLOAT_EQ(app.ratio, 1.0f);
  AchievementSubtotal all;
  Achievements().GetAllAppsAchievementSubtotal(&all);
  // The all-apps figures come from the statistics reply: grade0 4, grade1 3, grade2 2, grade3 1
  // gives {2, 4, 3, 1} in that order.
  EXPECT_EQ(std::vector<int>({all.grade2, all.grade0, all.grade1, all.grade3}), std::vector<int>({2, 4, 3, 1}));
  // Replies of three or five elements leave the stored figures as they were.
  for (const char* reply : {R"({"resultCode":1,"result":[{"grade":0,"number":9},{"grade":1,"number":9},{"grade":2,"number":9}]})",
                            R"({"resultCode":1,"result":[{"grade":0,"number":9},{"grade":1,"number":9},{"grade":2,"number":9},{"grade":3,"number":9},{"grade":0,"number":9}]})"}) {
    // Only a four-element reply replaces the stored subtotals; each log-in here reloads the
    // statistics.
    info_->SetGradeStatistics(reply);
    factory_->OnLogin();
    Achievements().GetAllAppsAchievementSubtotal(&all);
    EXPECT_EQ(std::vector<int>({all.grade2, all.grade0, all.grade1, all.grade3}), std::vector<int>({2, 4, 3, 1}));
  }
}

std::string DlcList(Trel::bus::ravo_bus& b, unsigned long long app) {
  // Asks with ravo id 7, token "t" and the given app.
  return bus::call<kGetDlcList>(b, 7ull, std::string("t"), app);
}

TEST_F(GameServicesTest, DownloadableContentListsFollowTheLastAppStart) {
  EXPECT_EQ(DlcList(bus_, 5), "");  // never started
  // One reply per app start, consumed in order by the loop below.
  api_->on("POST", "/Game/Dlcs",
           std::vector<fake::Reply>{
               fake::Reply::json(R"({"resultCode":1,"result":[{"id":9,"name":"Big Pack é"},{"id":3,"name":"a-b_c.d~"},{"id":9,"name":"dup"}]})"),
               fake::Reply::json(R"({"resultCode":1,"result":{"not":"an array"}})"),
               fake::Reply::json(R"({"resultCode":3,"result":null})"), fake::Reply::json(R"({"resultCode":1,"result":[{"id":3,"name":"a"}]})"),
               fake::Reply::json(R"({"resultCode":1,"result":[]})")});
  // The duplicate id 9 keeps its first name, entries come out sorted by id, and names are
  // form-encoded: space as '+', non-ASCII bytes as %XX, -_.~ unchanged.
  const std::string both =
      R"([{"id":3,"name":"a-b_c.d~","activateUnixTime":0,"isOwn":true,"isInstalled":true},)"
      R"({"id":9,"name":"Big+Pack+%C3%A9","activateUnixTime":0,"isOwn":true,"isInstalled":true}])";
  struct row {
    std::string list;
    std::string installed9;
  };
  const row rows[] = {
      {both, R"({"dlcId":9,"isInstalled":1})"},
      {both, R"({"dlcId":9,"isInstalled":1})"},  // not an array: unchanged
      {both, R"({"dlcId":9,"isInstalled":1})"},  // refused: unchanged
      {R"([{"id":3,"name":"a","activateUnixTime":0,"isOwn":true,"isInstalled":true}])", R"({"dlcId":9,"isInstalled":0})"},
      {"[]", R"({"dlcId":9,"isInstalled":0})"},
  };
  for (const auto& r : rows) {
    // get() waits until the app start, and the list fetch it triggers, has finished.
    bus::call<kGameServicesAppStart>(bus_, 5ull).get();
    EXPECT_EQ(DlcList(bus_, 5), r.list);
    EXPECT_EQ(bus::call<kIsDlcInstalled>(bus_, 7ull, std::string("t"), 5ull, 9ull), r.installed9);
  }
  const auto sent = api_->requests();
  ASSERT_FALSE(sent.empty());
  // The last list request sends the app id, in an envelope signed for the current session.
  EXPECT_EQ(fake::envelope_data(sent.back().body), "5");
  EXPECT_TRUE(fake::check_user_envelope(sent.back().body, api_->keys(), kRavoId, "login-token"));
  // App 6 was never started, so it has no list.
  EXPECT_EQ(DlcList(bus_, 6), "");
}

TEST_F(GameServicesTest, GameTimeLoadedAtLoginGrowsWithRecordedPlayTime) {
  info_->SetGameTimes(
      R"({"resultCode":1,"result":[{"AppId":1,"GameTime":5000000000},{"AppId":1,"GameTime":3},{"AppId":2,"GameTime":10}]})");
  factory_->OnLogin();
  auto* stats = factory_->GetUserStats();
  EXPECT_EQ(stats->GetGameTime(1), 5000000000);
  EXPECT_EQ(stats->GetGameTime(2), 10);
  EXPECT_EQ(stats->GetGameTime(3), 0);
  struct row {
    unsigned long long app;
    int minutes;
    std::int64_t total;
  };
  // Recorded minutes add to the loaded time: 10 + 5 = 15, then 15 - 3 = 12; unknown app 9 starts
  // from 0 and gets 4.
  const row rows[] = {{2, 5, 15}, {2, -3, 12}, {9, 4, 4}};
  for (const auto& r : rows) {
    bus::post<kAppPlayTimeRecorded>(bus_, kRavoId, r.app, r.minutes);
    EXPECT_TRUE(Within(5s, [&] { return stats->GetGameTime(r.app) == r.total; })) << r.app;
  }
  std::map<std::uint64_t, std::int64_t> all;
  EXPECT_TRUE(stats->GetGameTimes(&all));
  // Apps 1 and 2 from the log-in plus app 9 from the recording.
  EXPECT_EQ(all.size(), 3u);

  // A result that is not an array clears all game times at the next log-in, unlike the
  // downloadable-content lists, which stay unchanged.
  info_->SetGameTimes(R"({"resultCode":1,"result":{"AppId":1}})");
  factory_->OnLogin();
  EXPECT_TRUE(stats->GetGameTimes(&all));
  EXPECT_TRUE(all.empty());
}

TEST(GameServiceRequests, BodiesKeepAGamesTextInsideItsMember) {
  // The quotes of a game's text are escaped so it stays inside ApiName, and a true value is
  // written as 1.
  EXPECT_EQ(gameservices::json_object({{"ApiName", std::string_view("a\",\"Token\":\"x")}, {"IsTryUnlock", true}}),
            R"({"ApiName":"a\",\"Token\":\"x","IsTryUnlock":1})");
}

}  // namespace

namespace {

// A friend's list is asked for without a token and kept apart from the user's own.
TEST_F(GameServicesTest, FriendAchievementsAreFetchedOnceAndLookedUpByName) {
  api_->on("POST", "/MyInfo/MyAchievements", [](const fake::Request& r) {
    // The friend's list is asked for with UserRavoId and AppId only, with no token.
    EXPECT_EQ(r.form("jsondata"), R"({"UserRavoId":99,"AppId":100})");
    return fake::Reply::json(
        R"({"resultCode":1,"result":{"appId":100,"userRavoId":99,"info":[{"apiName":"F","grade":1,"isUnlock":true}]}})");
  });
  chat::UserAchievementInfo info;
  EXPECT_TRUE(Achievements().GetFriendAchievement(99, 100, "F", &info));  // fetched
  EXPECT_TRUE(Achievements().GetFriendAchievement(99, 100, "F", &info));  // from the cache
  EXPECT_TRUE(info.user_achi().is_unlock());
  // A name missing from the cached list fails without another fetch, so one request is counted in
  // total.
  EXPECT_FALSE(Achievements().GetFriendAchievement(99, 100, "G", &info));
  EXPECT_EQ(api_->request_count(), 1u);
  // The friend's list for app 100 was not stored as the user's own.
  EXPECT_FALSE(Achievements().HasAchievements(100));  // the user's own cache is untouched
}

}  // namespace
