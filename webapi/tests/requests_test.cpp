// Every platform call of the web service client against the fake platform:
// method, path, query, headers and body as the platform expects them, signed
// as it checks them.
#include "platform_fixture.h"
#include "webapi/library_requests.h"
#include "webapi/package_requests.h"
#include "webapi/relay.h"
#include "webapi/signing.h"

#include <gtest/gtest.h>


namespace {

using ClientRequest::ResponseResult;
using fake::Reply;

// How a request is expected to be signed. expect_signed checks each form with the fake's own
// checkers, and the table also uses it to decide whether the query carries the identification and
// whether the body is an envelope.
enum class signing { none, system_query, user_query, system_envelope, user_envelope, checked_form, json_form };

constexpr std::uint64_t kBigApp = 4294967301ULL;  // above 2^32
// Also above 2^32, so ravoId shows that the user id is not shortened.
constexpr std::uint64_t kUser = 987654321012ULL;
const char* kToken = "T0ken-abc";

// Reads gameId only when it is an unsigned 64-bit number; anything else leaves it at 0.
std::shared_ptr<AppInformation> parse_app(const rapidjson::Value& v) {
  auto app = std::make_shared<AppInformation>();
  if (v.IsObject() && v.HasMember("gameId") && v["gameId"].IsUint64()) app->gameId = v["gameId"].GetUint64();
  return app;
}

class RequestsTest : public webapi_test::PlatformTest {
 protected:
  // Every request here is made with kUser and kToken logged in, unless a test clears the session.
  void SetUp() override {
    PlatformTest::SetUp();
    ClientRequest::SetCurrentSession(kUser, kToken);
  }

  // The checkers' why texts are printed only to explain a failure. none demands no sign= in the
  // query, and json_form demands no checkdata in the body, so an unsigned call cannot carry a
  // signature unnoticed.
  void expect_signed(const fake::Request& r, signing how, const std::string& name) {
    auto keys = api_->keys();
    switch (how) {
      case signing::none:
        EXPECT_EQ(r.query.find("sign="), std::string::npos) << name;
        break;
      case signing::system_query:
        EXPECT_TRUE(fake::check_system_query(r.query, keys)) << name << ": " << fake::check_system_query(r.query, keys).why;
        break;
      case signing::user_query:
        EXPECT_TRUE(fake::check_user_query(r.query, keys, kUser, kToken))
            << name << ": " << fake::check_user_query(r.query, keys, kUser, kToken).why;
        break;
      case signing::system_envelope:
        EXPECT_TRUE(fake::check_system_envelope(r.body, keys)) << name << ": " << r.body;
        break;
      case signing::user_envelope:
        EXPECT_TRUE(fake::check_user_envelope(r.body, keys, kUser, kToken))
            << name << ": " << fake::check_user_envelope(r.body, keys, kUser, kToken).why;
        break;
      case signing::checked_form:
        EXPECT_TRUE(fake::check_checked_form(r.body, keys)) << name;
        break;
      case signing::json_form:
        EXPECT_EQ(r.body.find("checkdata"), std::string::npos) << name;
        break;
    }
  }
};

// Each row makes one call and describes the single request the platform must see: method, path,
// the caller's query, a body pattern and the signing. RequestTaskInfoByVersion with "1.0 beta&x=1"
// must send the space as + and & and = as %26 and %3D. PostCheckedForm must escape its JSON with
// lower-case hex and add an 80-digit checkdata.
TEST_F(RequestsTest, EveryCallReachesThePlatformAsItExpects) {
  std::string text;
  std::vector<std::uint64_t> ids;
  AntiAddictionInfo info;
  std::map<std::uint64_t, std::shared_ptr<AppRedist>> redists;
  struct row {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* path;
    std::string query;  // the caller's part of the query (exact; a signed query continues with the identification)
    std::string body;   // pattern (webapi_test::like) of the body, or of the envelope's "data"
    signing how;
    std::string reply;
  };
  // Minimal successful replies; the checks look at the request, not at what the call makes of the
  // reply.
  const std::string ok_obj = R"({"resultCode":1,"result":{}})";
  const std::string ok_arr = R"({"resultCode":1,"result":[]})";
  const std::string big = std::to_string(kBigApp);
  const row rows[] = {
      {"GetMyClassificationApps", [&] { ClientRequest::GetMyClassificationApps(&text); }, "GET", "/Box/mygame", "",
       "", signing::user_query, ok_arr},
      {"GetAppsWithoutRecent", [&] { ClientRequest::GetAppsWithoutRecent(&text); }, "GET", "/Box/mygame",
       "notname=1", "", signing::user_query, ok_arr},
      {"SaveMyClassificationApps", [&] { ClientRequest::SaveMyClassificationApps(R"([{"name":"Fav","apps":[]}])"); },
       "POST", "/Box/mygame", "", R"([{"name":"Fav","apps":[]}])", signing::user_envelope, ok_obj},
      {"GetBoughtAppList", [&] { ClientRequest::GetBoughtAppList(1, &ids); }, "GET", "/Box/MyActiveGames", "IsDLC=1",
       "", signing::user_query, ok_arr},
      {"GetAntiAddictionInfo", [&] { ClientRequest::GetAntiAddictionInfo(kUser, 523, &info); }, "GET",
       "/Handler/identityCheck.ashx", "ravoid=987654321012", "", signing::none, ok_obj},
      {"GetLauncheAppTimeSessionId", [&] { ClientRequest::GetLauncheAppTimeSessionId(kBigApp); }, "POST",
       "/Box/launchapptime", "", R"({"appId":4294967301,"localtime":{digits}})", signing::user_envelope, ok_obj},
      {"SendLauncheAppTime", [&] { ClientRequest::SendLauncheAppTime(kBigApp, 30, 1, 18446744073709551615ULL); },
       "PUT", "/Box/launchapptime", "",
       R"({"state":1,"sessionId":18446744073709551615,"launchtime":30,"appId":4294967301,"localtime":{digits}})",
       signing::user_envelope, ok_obj},
      {"GetServerUnixTime", [&] { ClientRequest::GetServerUnixTime(); }, "POST", "/Info/GetServerTimeStamp", "", "",
       signing::none, ok_obj},
      {"ForwardApiRequest GET", [&] { ForwardApiRequest("/GET/Box/mygame?x=1"); }, "GET", "/Box/mygame", "x=1", "",
       signing::none, R"({"result":1,"data":{}})"},
      {"ForwardApiRequest POST", [&] { ForwardApiRequest("/POST/x?a=1&b=2"); }, "POST", "/x", "", "data=a=1&b=2",
       signing::none, R"({"result":1,"data":{}})"},
      {"RequestAppByID", [&] { ClientRequest::RequestAppByID(kBigApp, parse_app); }, "GET", "/Game/app",
       "appid=" + big + "&langauge=2&versiontype=0", "", signing::system_query, ok_obj},
      {"RequestEnvironmentByID", [&] { ClientRequest::RequestEnvironmentByID(kBigApp, redists); }, "GET",
       "/Game/environments", "gameid=" + big, "", signing::user_query, R"({"resultCode":1,"resultList":[]})"},
      {"RequestStoreUrl", [&] { ClientRequest::RequestStoreUrl(kBigApp); }, "GET", "/Box/BoxStoreUrl",
       "gameid=" + big + "&area=2", "", signing::system_query, ok_obj},
      {"RequestTaskInfo", [&] { ClientRequest::RequestTaskInfo(kBigApp); }, "GET", "/Game/app",
       "appid=" + big + "&langauge=1&versiontype=0", "", signing::user_query, ok_obj},
      {"RequestTaskInfoByVersion", [&] { ClientRequest::RequestTaskInfoByVersion(kBigApp, "1.0 beta&x=1"); }, "GET",
       "/Game/AppByVersion", "AppId=" + big + "&versionName=1.0+beta%26x%3D1", "", signing::user_query, ok_obj},
      {"PublishRecord", [&] { ClientRequest::PublishRecord(kBigApp, "v2"); }, "GET", "/Game/publishRecord",
       "appid=" + big + "&versionName=v2", "", signing::user_query, ok_arr},
      {"GetAppAllVersion", [&] { ClientRequest::GetAppAllVersion(kBigApp); }, "GET", "/Game/GameVersionInfo",
       "appId=" + big, "", signing::user_query, ok_obj},
      {"PostSystemSigned", [&] { ClientRequest::PostSystemSigned(api_->base_url() + "/login", R"({"Name":"A b"})"); },
       "POST", "/login", "", R"({"Name":"A b"})", signing::system_envelope, ok_obj},
      {"PostCheckedForm", [&] { ClientRequest::PostCheckedForm(api_->base_url() + "/ach", R"({"a":"x y"})"); },
       "POST", "/ach", "", R"(jsondata=%7b%22a%22%3a%22x+y%22%7d&checkdata={hex80})", signing::checked_form,
       ok_obj},
      {"PostJsonForm", [&] { ClientRequest::PostJsonForm(api_->base_url() + "/ach", R"({"a":1})"); }, "POST", "/ach",
       "", R"(jsondata=%7b%22a%22%3a1%7d)", signing::json_form, ok_obj},
      {"DeleteUserSigned", [&] { ClientRequest::DeleteUserSigned(api_->base_url() + "/pkg", "id=7"); }, "DELETE",
       "/pkg", "id=7", "", signing::user_query, ok_obj},
  };
  for (const auto& r : rows) {
    // Cleared for each row, so only_request sees just the request this call made.
    api_->clear_requests();
    api_->on(r.method, r.path, Reply::json(r.reply));
    r.call();
    auto seen = only_request();
    EXPECT_EQ(seen.method, r.method) << r.name;
    EXPECT_EQ(seen.path, r.path) << r.name;
    // A signed query must start with the caller's part, then ravoId and systoken for system
    // signing or token for user signing. The signature that follows is checked by expect_signed.
    bool signed_query = r.how == signing::system_query || r.how == signing::user_query;
    if (signed_query) {
      std::string id = r.how == signing::system_query ? "ravoId=987654321012&systoken=" : "ravoId=987654321012&token=";
      EXPECT_EQ(seen.query.rfind(r.query + (r.query.empty() ? "" : "&") + id, 0), 0u) << r.name << ": " << seen.query;
    } else {
      EXPECT_EQ(seen.query, r.query) << r.name;
    }
    bool envelope = r.how == signing::system_envelope || r.how == signing::user_envelope;
    // For an envelope, the pattern applies to the data member the fake unwraps, not to the whole
    // body.
    std::string body = envelope ? fake::envelope_data(seen.body) : seen.body;
    EXPECT_TRUE(webapi_test::like(body, r.body)) << r.name << ": " << body;
    if (envelope) {
      // A PUT envelope is expected without the charset, and every other envelope with it.
      const char* type = std::string(r.method) == "PUT" ? "application/json" : "application/json;charset=UTF-8";
      EXPECT_EQ(seen.header("Content-Type"), type) << r.name;
    }
    expect_signed(seen, r.how, r.name);
  }
}

// With no session, the user query still carries ravoId=0, an empty token, platform=2 and an
// 80-digit signature, and that signature must verify for user 0 with an empty token.
TEST_F(RequestsTest, BeforeLogInTheUserIdentificationIsEmpty) {
  ClientRequest::ClearCurrentSession();
  api_->on("GET", "/Box/MyActiveGames", Reply::json(R"({"resultCode":1,"result":[]})"));
  std::vector<std::uint64_t> ids;
  ClientRequest::GetBoughtAppList(1, &ids);
  auto seen = only_request();
  EXPECT_TRUE(webapi_test::like(seen.query, "IsDLC=1&ravoId=0&token=&platform=2&sign={hex80}"))
      << seen.query;
  EXPECT_TRUE(fake::check_user_query(seen.query, api_->keys(), 0, ""));
}

// Two payloads that differ only in letter case get the same sign, while the first still arrives
// with its capitals.
TEST_F(RequestsTest, SignatureCoversTheLoweredPayloadWhileThePayloadTravelsAsItIs) {
  api_->on("POST", "/p", Reply::json(R"({"resultCode":1,"result":{}})"));
  ClientRequest::PostUserSigned(api_->base_url() + "/p", R"({"Name":"MiXeD"})");
  ClientRequest::PostUserSigned(api_->base_url() + "/p", R"({"name":"mixed"})");
  auto seen = api_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(fake::envelope_data(seen[0].body), R"({"Name":"MiXeD"})");
  rapidjson::Document a, b;
  a.Parse(seen[0].body.c_str());
  b.Parse(seen[1].body.c_str());
  EXPECT_STREQ(a["sign"].GetString(), b["sign"].GetString());
  EXPECT_TRUE(fake::check_user_envelope(seen[0].body, api_->keys(), kUser, kToken));
}

// A payload that is not exactly one JSON value is refused before anything is sent: an object
// followed by extra text, an empty text, a cut object and plain text.
TEST_F(RequestsTest, APayloadThatIsNotOneJsonValueIsNotSent) {
  api_->on("POST", "/p", Reply::json(R"({"resultCode":1,"result":{}})"));
  const char* payloads[] = {R"({"a":1},"ravoId":1)", "", "{", "not json"};
  for (const char* p : payloads)
    EXPECT_EQ(ClientRequest::PostUserSigned(api_->base_url() + "/p", p), ResponseResult::NoResponse) << p;
  // None of the four attempts may reach the platform.
  EXPECT_EQ(api_->request_count(), 0u);
}

// An HTTP 500 with a conforming JSON body still succeeds, because the body is judged and not the
// status. A null result is no response for this call, a stall on every attempt ends as no response
// within the scaled time-outs, and after a cut reply the following good reply wins.
TEST_F(RequestsTest, ReplyFormsReachTheCallerThroughTheConvention) {
  fake::RefusingPort refusing;
  struct row {
    const char* name;
    std::vector<Reply> replies;
    ResponseResult result;
  };
  const row rows[] = {
      {"success", {Reply::json(R"({"resultCode":1,"result":{"a":1}})")}, ResponseResult::Success},
      {"failure code", {Reply::json(R"({"resultCode":-3,"result":{}})")}, ResponseResult::Failure},
      {"not JSON", {Reply::text("<html>busy</html>")}, ResponseResult::NoResponse},
      {"HTTP error page", {Reply::text("<h1>Internal error</h1>", 500)}, ResponseResult::NoResponse},
      {"HTTP error with a JSON body", {Reply::json(R"({"resultCode":1,"result":{}})", 500)}, ResponseResult::Success},
      {"null result (user-signed GET)", {Reply::json(R"({"resultCode":1,"result":null})")},
       ResponseResult::NoResponse},
      {"code beyond 32 bits", {Reply::json(R"({"resultCode":4294967297,"result":{}})")}, ResponseResult::NoResponse},
      {"time-out on every attempt", {Reply::stall()}, ResponseResult::NoResponse},
      {"cut reply, then a good one", {Reply::cut(R"({"resultCode":0,"result":{}})"), Reply::json(R"({"resultCode":1,"result":{}})")},
       ResponseResult::Success},
  };
  for (const auto& r : rows) {
    // The row's replies are scripted for /form in the order given.
    api_->on("GET", "/form", r.replies);
    EXPECT_EQ(ClientRequest::GetUserSigned(api_->base_url() + "/form", "x=1"), r.result) << r.name;
  }
  // A port that refuses connections gives no response for both GET and POST.
  std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/form";
  EXPECT_EQ(ClientRequest::GetUserSigned(dead, "x=1"), ResponseResult::NoResponse) << "refused connection";
  EXPECT_EQ(ClientRequest::PostUserSigned(dead, "{}"), ResponseResult::NoResponse) << "refused connection";
}

}  // namespace
