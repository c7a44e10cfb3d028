#include "webapi/library_requests.h"

#include "platform_fixture.h"

#include <gtest/gtest.h>

namespace {

using ClientRequest::ResponseResult;
using fake::Reply;

class LibraryRequestsTest : public webapi_test::PlatformTest {};

TEST_F(LibraryRequestsTest, ClassificationGivesTheWholeReplyText) {
  const std::string reply = R"({"resultCode":1,"result":[{"name":"Fav","apps":[{"gameId":100001}]}]})";
  api_->on("GET", "/Box/mygame", Reply::json(reply));
  std::string text = "untouched";
  EXPECT_EQ(ClientRequest::GetMyClassificationApps(&text), ResponseResult::Success);
  EXPECT_EQ(text, reply);
  api_->on("GET", "/Box/mygame", Reply::json(R"({"resultCode":0,"result":[]})"));
  text = "untouched";
  EXPECT_EQ(ClientRequest::GetAppsWithoutRecent(&text), ResponseResult::Failure);
  EXPECT_EQ(text, "untouched");
}

TEST_F(LibraryRequestsTest, BoughtListKeepsTheFlagsRange) {
  api_->on("GET", "/Box/MyActiveGames",
           Reply::json(R"({"resultCode":1,"result":[{"gameid":99999},{"gameid":100000},{"gameid":99999999},)"
                       R"({"gameid":100000000},{"other":1},{"gameid":"2147483646"},{"gameid":4294967296},7]})"));
  struct row {
    int flag;
    std::vector<std::uint64_t> kept;
  };
  const row rows[] = {
      {1, {100000, 99999999}},
      {2, {100000000, 2147483646}},
      {0, {99999, 100000, 99999999, 100000000, 0, 2147483646, 4294967296, 0}},
      {3, {}},
  };
  for (const auto& r : rows) {
    std::vector<std::uint64_t> ids = {42};
    EXPECT_EQ(ClientRequest::GetBoughtAppList(r.flag, &ids), ResponseResult::Success);
    EXPECT_EQ(ids, r.kept) << "flag " << r.flag;
  }
  api_->clear_requests();
  EXPECT_EQ(ClientRequest::GetBoughtAppList(1, nullptr), ResponseResult::Failure);
  EXPECT_EQ(api_->request_count(), 0u);
}

TEST_F(LibraryRequestsTest, PlayTimeRulesTable) {
  struct row {
    int region;
    std::uint64_t app;
    int age;
    const char* datetime;
    int limit_in;
    int level, limit, remain, hour;
  };
  const row rows[] = {
      {2, 523, 12, "2026-12-14 21:59:59", 100, 5, 100, 100, 21},
      {2, 523, 12, "2026-12-14 22:00:00", 100, 5, 0, 0, 22},
      {2, 523, 12, "2026-12-14 07:59:59", 100, 5, 0, 0, 7},
      {2, 523, 12, "2026-12-14 08:00:00", 100, 5, 100, 100, 8},
      {2, 523, 17, "2026-12-14 12:00:00", 3, 2, 3, 0, 12},  // a limit below 5 leaves nothing
      {2, 523, 5, "2026-12-14 12:00:00", 100, 4, 100, 100, 12},
      {2, 523, -1, "2026-12-14 12:00:00", 100, 3, 0, 0, 12},
      {2, 523, 20, "2026-12-14 23:30:00", 100, 1, 100, 100, 23},
      {1, 523, 12, "2026-12-14 23:30:00", 100, 1, 15768000, 15768000, 23},   // outside CN
      {2, 10000623, -1, "2026-12-14 23:30:00", 100, 1, 15768000, 15768000, 23},  // the exempt app
  };
  for (const auto& r : rows) {
    ClientRequest::SetCurrentRegion(r.region);
    api_->on("GET", "/Handler/identityCheck.ashx",
             Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"Age":{},"CurTimestamp":1765700000,)"
                                     R"("CurDatetime":"{}","IsHoliday":true,"dailyLimitPlayTime":{}}}}})",
                                     r.age, r.datetime, r.limit_in)));
    AntiAddictionInfo info;
    std::string text;
    ASSERT_EQ(ClientRequest::GetAntiAddictionInfo(77, r.app, &info, &text), ResponseResult::Success);
    std::string name = std::to_string(r.age) + " " + r.datetime + " region " + std::to_string(r.region);
    EXPECT_EQ(info.ageLevel, r.level) << name;
    EXPECT_EQ(info.dailyLimitPlayTime, r.limit) << name;
    EXPECT_EQ(info.remainPlayTime, r.remain) << name;
    EXPECT_EQ(info.currentHour, r.hour) << name;
    EXPECT_EQ(info.currentDate, "2026-12-14");
    EXPECT_EQ(text, fmt::format(R"({{"ravoId":77,"currentTime":1765700000,"isHoliday":1,"dailyLimitPlayTime":{},)"
                                R"("remainPalyTime":{},"ageLevel":{},"todayHour":{}}})",
                                r.limit, r.remain, r.level, r.hour));
  }
}

TEST_F(LibraryRequestsTest, PlayTimeReplyWithoutAUsableTimeOfDayWritesNothing) {
  const char* results[] = {R"({"Age":12,"dailyLimitPlayTime":100})", R"({"Age":12,"CurDatetime":"2026-12-14"})",
                           R"({"Age":12,"CurDatetime":"2026-12-14 xx:00:00"})", R"([1,2])"};
  for (const char* result : results) {
    api_->on("GET", "/Handler/identityCheck.ashx", Reply::json(std::string(R"({"resultCode":1,"result":)") + result + "}"));
    AntiAddictionInfo info;
    info.currentHour = 13;
    std::string text = "untouched";
    EXPECT_EQ(ClientRequest::GetAntiAddictionInfo(77, 523, &info, &text), ResponseResult::Failure) << result;
    EXPECT_EQ(info.ravoId, 0u);
    EXPECT_EQ(info.currentHour, 13);
    EXPECT_EQ(text, "untouched");
  }
}

TEST_F(LibraryRequestsTest, LaunchTimeSessionAndReport) {
  struct row {
    const char* result;
    std::uint64_t session;
  };
  const row rows[] = {{R"({"sessionId":123})", 123},
                      {R"({"sessionId":"123"})", 123},
                      {R"({"sessionId":18446744073709551615})", 18446744073709551615ULL},
                      {R"({})", 0}};
  for (const auto& r : rows) {
    api_->on("POST", "/Box/launchapptime", Reply::json(std::string(R"({"resultCode":1,"result":)") + r.result + "}"));
    EXPECT_EQ(ClientRequest::GetLauncheAppTimeSessionId(523), r.session) << r.result;
  }
  api_->on("POST", "/Box/launchapptime", Reply::json(R"({"resultCode":0,"result":{"sessionId":9}})"));
  EXPECT_EQ(ClientRequest::GetLauncheAppTimeSessionId(523), 0u) << "a failure code gives no session";

  api_->on("PUT", "/Box/launchapptime", Reply::json(R"({"resultCode":1,"result":{"totaltime":"9000000000"}})"));
  EXPECT_EQ(ClientRequest::SendLauncheAppTime(523, 5, 2, 123), 9000000000LL);
  api_->on("PUT", "/Box/launchapptime", Reply::text("gateway error", 502));
  EXPECT_EQ(ClientRequest::SendLauncheAppTime(523, 5, 2, 123), 0);
}

}  // namespace
