// The play-time checker on a manual clock, with the platform scripted
// through its hooks: when the warnings come for each daily limit, that the
// game is closed at the end, what is reported to the platform, and what a
// failed limit request does.

#include "foundation/clock.h"
#include "foundation/message_bus.h"
#include "foundation/url.h"
#include "library/anti_addiction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
namespace bus = Trel::bus;

namespace {

// The app started in most tests; the upload test also starts kApp + 5.
constexpr std::uint64_t kApp = 10000700;

// One call to the scripted Platform::Report, as recorded.
struct Report {
  std::int64_t minutes;
  int state;
  std::uint64_t session;
};

class Checker : public ::testing::Test {
 protected:
  void SetUp() override {
    // One subscriber per event, each storing its kind number (123, 124 or 125), so the tests can
    // compare the order of kinds; the bus delivers on its own thread, hence mutex_.
    for (int k : {123, 124, 125}) {
      auto record = [this, k](unsigned long long appId, std::string text) {
        std::lock_guard lock(mutex_);
        events_.push_back({k, appId, text});
      };
      if (k == 123) bus::subscribe<kAntiAddiction>(bus_, record, "test");
      if (k == 124) bus::subscribe<kAntiAddictionUnhealthyTime>(bus_, record, "test");
      if (k == 125) bus::subscribe<kAntiAddictionTimeOver>(bus_, record, "test");
    }
  }

  // The parts, scripted through the fixture's members.
  class Games final : public AntiAddictionChecker::Games {
   public:
    explicit Games(Checker& t) : t_(t) {}
    // Builds a new record on each call: an overlay-enabled one when overlay is set, otherwise one
    // with a launcher path.
    std::shared_ptr<AppInformation> FindApp(std::uint64_t id) override {
      auto app = std::make_shared<AppInformation>();
      app->appId = id;
      if (overlay) app->SetOverlayEnabled(true);
      else app->launchExePath = "bin\\game.exe";
      return app;
    }
    void ShutdownApp(std::uint64_t) override { ++t_.shutdowns_; }
    void MinimizeApp(std::uint64_t) override { ++t_.minimized_; }
    bool overlay = false;

   private:
    Checker& t_;
  };
  class User final : public AntiAddictionChecker::User {
   public:
    std::uint64_t RavoId() const override { return 777; }
  };
  class Platform final : public AntiAddictionChecker::Platform {
   public:
    explicit Platform(Checker& t) : t_(t) {}
    // Counts every limit request; while platformUp_ is false the request fails, otherwise it gives
    // limit_ with the asked user and app.
    bool FetchLimit(std::uint64_t ravoId, std::uint64_t appId, AntiAddictionInfo& info) override {
      std::lock_guard lock(t_.mutex_);
      ++t_.fetches_;
      if (!t_.platformUp_) return false;
      info = t_.limit_;
      info.ravoId = ravoId;
      info.appId = appId;
      return true;
    }
    // A fixed session id, checked in the reports.
    std::uint64_t OpenSession(std::uint64_t) override { return 4242; }
    std::int64_t Report(std::uint64_t, std::int64_t minutes, int state, std::uint64_t session) override {
      std::lock_guard lock(t_.mutex_);
      t_.reports_.push_back({minutes, state, session});
      // Returning 0 is what the quit test uses as a refused report.
      return t_.acceptReports_ ? 100 : 0;
    }

   private:
    Checker& t_;
  };
  class CloudSaves final : public AntiAddictionChecker::CloudSaves {
   public:
    explicit CloudSaves(Checker& t) : t_(t) {}
    void UploadSaves(std::uint64_t appId) override { t_.uploads_.push_back(appId); }

   private:
    Checker& t_;
  };

  // Brace order follows the field order of AntiAddictionChecker::Parts.
  AntiAddictionChecker::Parts Parts() { return {&games_, &user_, &platform_, &cloudSaves_}; }

  // The daily limit and the remaining time are both set to remain; the tests use 15768000 with
  // level 1 as unlimited play.
  void Limit(int remain, int level = 5) {
    limit_ = {};
    limit_.age = 15;
    limit_.currentHour = 20;
    limit_.isHoliday = true;
    limit_.dailyLimitPlayTime = remain;
    limit_.remainPlayTime = remain;
    limit_.ageLevel = level;
    limit_.currentTime = 1700000000;
  }

  // One second, one tick.
  void Seconds(AntiAddictionChecker& c, int n) {
    for (int i = 0; i < n; ++i) {
      // The clock moves before each tick, so n calls tick at the 1st through nth second.
      clock_->advance(1s);
      c.Tick();
    }
  }

  // Delivers every posted event, then copies them.
  struct Event {
    int kind;
    std::uint64_t appId;
    std::string text;
  };
  std::vector<Event> Events() {
    auto done = std::make_shared<std::promise<void>>();
    // Each call subscribes a new drain and posts it after the events already posted, then waits
    // for it before copying events_.
    bus::subscribe<kUpdateClient>(bus_, [done] { done->set_value(); }, "drain");
    bus::post<kUpdateClient>(bus_);
    EXPECT_EQ(done->get_future().wait_for(20s), std::future_status::ready);
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::shared_ptr<Trel::manual_clock> clock_ = std::make_shared<Trel::manual_clock>();
  std::mutex mutex_;
  AntiAddictionInfo limit_;
  bool platformUp_ = true;
  bool acceptReports_ = true;
  int fetches_ = 0;
  std::vector<Report> reports_;
  std::vector<Event> events_;
  int shutdowns_ = 0, minimized_ = 0;
  std::vector<std::uint64_t> uploads_;
  Games games_{*this};
  User user_;
  Platform platform_{*this};
  CloudSaves cloudSaves_{*this};
  // Last, so that it stops (and its deliveries end) before what they write to goes.
  bus::ravo_bus bus_{1};
};

TEST_F(Checker, WarningsAndTheEndComeAtTheMinutesOfEachLimit) {
  struct Row {
    int remain;
    int warningAt;     // elapsed minute of the warning (123), -1 none
    int lastMinuteAt;  // of the last-minute notice (124), -1 none
    int timeOverAt;    // of the first time-over (125)
  };
  // For example, the 12-minute row expects the warning at minute 5, the last-minute notice at 11
  // and the first time-over at 12; with 0 remaining, the game is closed within the first minute.
  for (const Row row : {Row{60, 36, 59, 60}, Row{12, 5, 11, 12}, Row{7, -1, 6, 7}, Row{0, -1, -1, 0}}) {
    SCOPED_TRACE(row.remain);
    Limit(row.remain);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    shutdowns_ = minimized_ = 0;
    AntiAddictionChecker c(Parts(), bus_, clock_);
    c.OnAppStart(kApp);
    std::vector<int> minimizedAt;
    int firstShutdown = -1;
    // Runs for at most one minute past the expected time-over and stops at the first shutdown; s /
    // 60 is the elapsed whole minute, so s = 300 counts as minute 5.
    for (int s = 1; s <= (row.timeOverAt + 1) * 60 && firstShutdown < 0; ++s) {
      const int before = minimized_;
      Seconds(c, 1);
      // Both the warning and the last-minute notice minimise the game, so each appears here with
      // its minute.
      if (minimized_ > before) minimizedAt.push_back(s / 60);
      if (shutdowns_ > 0 && firstShutdown < 0) firstShutdown = s / 60;
    }
    EXPECT_EQ(firstShutdown, row.timeOverAt);
    std::vector<int> expected;
    if (row.warningAt >= 0) expected.push_back(row.warningAt);
    if (row.lastMinuteAt >= 0) expected.push_back(row.lastMinuteAt);
    EXPECT_EQ(minimizedAt, expected);
    std::vector<int> kinds;
    for (auto& e : Events()) {
      kinds.push_back(e.kind);
      EXPECT_EQ(e.appId, kApp);
    }
    std::vector<int> expectedKinds;
    if (row.warningAt >= 0) expectedKinds.push_back(123);
    if (row.lastMinuteAt >= 0) expectedKinds.push_back(124);
    expectedKinds.push_back(125);
    EXPECT_EQ(kinds, expectedKinds);
  }
}

TEST_F(Checker, TheTimeOverRepeatsUntilTheGameQuits) {
  Limit(0);
  AntiAddictionChecker c(Parts(), bus_, clock_);
  c.OnAppStart(kApp);
  Seconds(c, 30);
  // Thirty ticks give three shutdowns, one every ten seconds; after the quit, none follow.
  EXPECT_EQ(shutdowns_, 3);
  c.OnAppQuit(kApp);
  Seconds(c, 30);
  EXPECT_EQ(shutdowns_, 3);
}

TEST_F(Checker, TheEventsCarryTheStatusAndThePrompt) {
  Limit(12);
  AntiAddictionChecker c(Parts(), bus_, clock_);
  c.OnAppStart(kApp);
  Seconds(c, 12 * 60);
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  const std::string prompt = R"({"title": ")" + Trel::url_encode("温馨提示") + R"(","content":")" +
                             Trel::url_encode("根据健康系统限制，您今天游戏剩余时间为7分钟") +
                             R"(","confirmButton":")" + Trel::url_encode("确认") + R"("})";
  // The exact status text, with isHoliday as 1 and the url-encoded prompt object as the value of
  // "text".
  EXPECT_EQ(events[0].text, R"({"ravoId":777,"currentTime":1700000000,"isHoliday":1,"dailyLimitPlayTime":12,)"
                            R"("remainPalyTime":12,"ageLevel":5,"text":)" + prompt + "}");
  EXPECT_EQ(events[1].kind, 124);
  EXPECT_NE(events[1].text.find(Trel::url_encode("您已进入不健康游戏时间，游戏即将关闭")), std::string::npos);
  EXPECT_EQ(events[2].kind, 125);
  // The time-over event carries no text.
  EXPECT_EQ(events[2].text, "");
}

TEST_F(Checker, UnlimitedPlayRaisesNoEventButIsReported) {
  for (bool overlay : {false, true}) {
    SCOPED_TRACE(overlay);
    Limit(15768000, 1);
    reports_.clear();
    games_.overlay = overlay;
    if (overlay) Limit(0, 5);  // the overlay asks nothing and is never limited
    AntiAddictionChecker c(Parts(), bus_, clock_);
    c.OnAppStart(kApp);
    // 601 seconds gives the start report, reports at minutes 5 and 10, and then the quit.
    Seconds(c, 601);
    EXPECT_EQ(shutdowns_, 0);
    EXPECT_EQ(minimized_, 0);
    c.OnAppQuit(kApp);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(reports_.size(), 4u);  // start, two five-minute reports, quit
    EXPECT_EQ(reports_[0].state, 0);
    EXPECT_EQ(reports_[0].session, 4242u);
    EXPECT_EQ(reports_[1].state, 1);
    EXPECT_EQ(reports_[1].minutes, 5);
    EXPECT_EQ(reports_[2].minutes, 5);
    EXPECT_EQ(reports_[3].state, 2);
    EXPECT_EQ(reports_[3].minutes, 0);  // one second after the last counted report
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(Checker, QuitReportsTheMinutesNotYetCounted) {
  struct Row {
    int seconds;
    bool accept;
    std::int64_t quitMinutes;
  };
  // 30 s: a play never reported counts one minute; 310 s with the report
  // refused: the whole play again.
  for (const Row row : {Row{30, true, 1}, Row{310, false, 5}, Row{330, true, 1}}) {
    SCOPED_TRACE(row.seconds);
    Limit(15768000, 1);
    reports_.clear();
    acceptReports_ = row.accept;
    AntiAddictionChecker c(Parts(), bus_, clock_);
    c.OnAppStart(kApp);
    Seconds(c, row.seconds);
    c.OnAppQuit(kApp);
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().state, 2);
    EXPECT_EQ(reports_.back().minutes, row.quitMinutes);
  }
}

TEST_F(Checker, AFailedLimitRequestIsRetriedAndThenCountsFromTheStart) {
  Limit(12);
  platformUp_ = false;
  AntiAddictionChecker c(Parts(), bus_, clock_);
  c.OnAppStart(kApp);
  Seconds(c, 6 * 60);
  EXPECT_EQ(shutdowns_, 0);
  EXPECT_TRUE(Events().empty());  // nothing for app 0, nothing at all
  // While the platform is down, the checker still keeps a record holding the app and the user.
  ASSERT_TRUE(c.Info(kApp));
  EXPECT_EQ(c.Info(kApp)->appId, kApp);
  EXPECT_EQ(c.Info(kApp)->ravoId, 777u);
  // More than 30 requests in 360 ticks shows the failed request is retried.
  EXPECT_GT(fetches_, 30);
  platformUp_ = true;
  Seconds(c, 10);  // the record arrives
  Seconds(c, 10);  // six minutes played: past the warning time of a 12-minute limit
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  // Only the warning, because the minutes count from the start, not from when the record arrived.
  EXPECT_EQ(events[0].kind, 123);
  Seconds(c, 6 * 60);
  // Six more minutes pass the 12-minute limit.
  EXPECT_GT(shutdowns_, 0);
}

TEST_F(Checker, OnlyTheSmallestRunningAppIsUploadedEveryHalfHour) {
  Limit(15768000, 1);
  AntiAddictionChecker c(Parts(), bus_, clock_);
  c.OnAppStart(kApp + 5);
  c.OnAppStart(kApp);
  c.OnAppStart(kApp);  // a second start changes nothing
  Seconds(c, 1800);
  EXPECT_EQ(uploads_, std::vector<std::uint64_t>{kApp});
  // Two requests for two apps: the repeated start asked nothing.
  EXPECT_EQ(fetches_, 2);
}

TEST_F(Checker, TheTimerTicksOnTheInjectedClock) {
  Limit(0);
  AntiAddictionChecker c(Parts(), bus_, clock_);
  // Init makes the checker follow kAppStart and kAppQuit on the bus and tick on the injected
  // clock, so advancing the clock alone causes the shutdown.
  c.Init();
  bus::post<kAppStart>(bus_, kApp, 0LL);
  Events();  // the start was handled
  clock_->advance(10s);
  EXPECT_EQ(shutdowns_, 1);
  bus::post<kAppQuit>(bus_, kApp);
  Events();
  // After the quit, the app has no elapsed time.
  EXPECT_FALSE(c.ElapsedSeconds(kApp));
  c.Stop();
}

TEST(PlayTimeTexts, DurationsAndEmptyRecords) {
  EXPECT_EQ(FormatPlayDuration(45), "45分钟");
  EXPECT_EQ(FormatPlayDuration(120), "2小时");
  // 125 minutes gives hours and minutes, while 120 has no minutes part.
  EXPECT_EQ(FormatPlayDuration(125), "2小时5分钟");
  EXPECT_EQ(AntiAddictionStatusJson(AntiAddictionInfo{}, "{}"), "{}");
  AntiAddictionInfo adult;
  adult.ageLevel = 1;
  // An adult (level 1) gets an empty prompt; an unverified user (level 3) gets one with a cancel
  // button.
  EXPECT_EQ(AntiAddictionPromptJson(adult, 0), "{}");
  AntiAddictionInfo unverified;
  unverified.ageLevel = 3;
  EXPECT_NE(AntiAddictionPromptJson(unverified, 0).find(R"("cancelButton":")" + Trel::url_encode("以后再说")),
            std::string::npos);
}

}  // namespace
