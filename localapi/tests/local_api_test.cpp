// The local API end to end: real requests over loopback sockets reach fake
// bus handlers with the exact argument types of the message table, and the
// reply bytes are the ones the user-interface program parses.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "foundation/deployment.h"
#include "tests/support/http_test_client.h"
#include "localapi/local_http_server.h"
#include "localapi/route_table.h"
#include "localapi/tests/bus_recorder.h"

namespace {

using test_support::http_call;
using test_support::http_exchange;
using test_support::http_parse;

// Test fixture that starts a LocalHttpServer on a port the system picks, with a fake answer for
// each request-reply message and a recorder for each posted message, so every test sends real
// requests and compares what reached the bus.
class LocalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both access codes are 41-character strings; the rows below reach the two token routes by
    // putting exactly these strings after "/token=".
    server_.currentUserAccessCode = std::string(41, 'A');
    server_.currentUserTokenAccessCode = std::string(41, 'B');
    // Each set reply is what the route copies or wraps into its body; for example kGetDlcList
    // answers "[9]" and the /dlcslist row expects {"result":1,"data":[9]}.
    fakes_.answer<kGetCurrentUser>(std::string(R"({"user":1})"));
    fakes_.answer<kGetCurrentUserToken>(std::string(R"({"user":1,"token":"t"})"));
    fakes_.answer<kGetDlcList>(std::string("[9]"));
    fakes_.answer<kIsDlcInstalled>(std::string("true"));
    fakes_.answer<kLogin>(std::string("login"));
    fakes_.answer<kLoginWithVerify>(std::string("otplogin"));
    fakes_.answer<kSendOtp>(std::string("otp"));
    fakes_.answer<kGetTag>(std::string("tag"));
    fakes_.answer<kTagApp>(std::string("tagged"));
    fakes_.answer<kGetApp>(std::string(R"({"id":7})"));
    fakes_.answer<kGetApps>(std::string("[apps]"));
    fakes_.answer<kRunApp>(std::string(R"({"pid":1})"));
    fakes_.answer<kUninstallApp>(std::string("uninstalling"));
    // kAddAppLib answers a number rather than a string; the /applibs row shows that number
    // becoming "result", while the list from kGetAppLibs becomes "data".
    fakes_.answer<kAddAppLib>(3);
    fakes_.answer<kGetAppLibs>(std::string(R"(["/games"])"));
    fakes_.answer<kCreateTask>(std::string("task"));
    fakes_.answer<kSetSettings>(std::string("saved"));
    fakes_.answer<kBefriend>(std::string(R"({"ok":1})"));
    // The bool replies show how a route maps them: false from kRemarkName comes back as result 0,
    // and true from kDeleteFriend as result 1.
    fakes_.answer<kRemarkName>(false);
    fakes_.answer<kDeleteFriend>(true);
    fakes_.answer<kUploadCloudArchive>(true);
    fakes_.answer<kRemoteStorageDown>(false);
    fakes_.answer<kAddListener>(std::string("1"));
    fakes_.answer<kRemoveListener>(std::string("1"));
    fakes_.answer<kGetVersion>(std::string("1.0.0"));
    fakes_.answer<kInstallAppFromLocal>(std::string("local"));
    // The promise is fulfilled before its future is handed over, so a route that waits on the
    // kGameServicesAppStart reply gets it at once; the /appstart row expects result 1.
    std::promise<void> started;
    started.set_value();
    fakes_.answer<kGameServicesAppStart>(started.get_future().share());
    // These messages are posted rather than called, so they get listeners;
    // EventRoutesPostTheirMessageAndReturnAtOnce waits on the records these listeners write.
    fakes_.listen<kAppQuit>();
    fakes_.listen<kClearSettings>();
    fakes_.listen<kSendChatMessage>();
    fakes_.listen<kRemoteStorageProgress>();
    fakes_.listen<kSwitchUser>();
    // A failed Init ends the test here. Because the server was built with port 0, bound_port
    // reports the port that was actually bound.
    ASSERT_TRUE(server_.Init());
    port_ = server_.bound_port();
  }

  // Order matters here: bus_ is built before the recorder and the server, which both hold a
  // reference to it, and members are destroyed in reverse, so both go away before the bus.
  Trel::bus::ravo_bus bus_{2};
  localapi::testing::bus_recorder fakes_{bus_};
  LocalHttpServer server_{0, bus_};
  int port_ = 0;
};

// Checks the route table without a running server: its size, that no method and pattern pair
// repeats, which entry comes first and that certain names are present. It then registers every
// route on a bare http_server and asks that server whether any patterns overlap.
TEST(LocalApiRouteTable, HoldsEveryRouteOnceAndNoPatternShadowsAnother) {
  Trel::bus::ravo_bus bus(1);
  auto table = localapi::build_route_table({bus, std::string(41, 'A'), std::string(41, 'B')});
  ASSERT_EQ(table.size(), 103u);
  std::set<std::pair<int, std::string>> keys;
  // emplace returns false for a pair that is already in the set, so any duplicate route fails with
  // its pattern shown.
  for (const auto& r : table) EXPECT_TRUE(keys.emplace(r.method, r.pattern).second) << r.pattern;
  EXPECT_EQ(table.front().pattern, "/token=" + std::string(41, 'A'));
  for (const char* listed : {"/runapp", "/installappfromlocal", "/test"}) {
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const auto& r) { return r.pattern == listed; })) << listed;
  }
  for (const char* kept : {"/sortfliterapps", "/getLauncheAppTimeSessionId", "/sendLauncheAppTime"}) {
    // Each of these spellings must be registered for POST exactly once, exactly as written,
    // capital letters included.
    EXPECT_EQ(keys.count({Trel::http_post, kept}), 1u) << kept;
  }
  Trel::http_server server(0);
  for (auto& r : table) server.add_route(r.method, r.pattern, r.handler);
  EXPECT_TRUE(server.overlapping_routes().empty());
}

// (request) -> (bus message with its arguments, status, reply bytes)
TEST_F(LocalApiTest, RoutesReachTheirMessagesAndReplyInTheirForm) {
  // The same string as currentUserAccessCode set in SetUp.
  const std::string user = std::string(41, 'A');
  struct row {
    const char* method;
    std::string target;
    std::string body;
    std::string call;  // "" when no message is called
    int status;
    std::string reply;
  };
  // Some rows need a closer look. A wrong code gives 404 and calls nothing. A "token=" body
  // followed by a newline calls nothing and still returns 200. A non-numeric id becomes 0.
  // "/apps/" gets 404, so matching is exact. GET on the POST-only /runapp gets 405. An unparsable
  // /runapp body gives id 0 and sync 1, while a sync value in the body replaces that 1. /listener
  // joins url and port with ":", using 0 when no port is given. The /tag query is percent-decoded
  // before the call, so %26 becomes "&".
  const row rows[] = {
      {"GET", "/token=" + user, "", "kGetCurrentUser()", 200, "{\"user\":1}\n"},
      {"GET", "/token=" + std::string(41, 'B'), "", "kGetCurrentUserToken()", 200, "{\"user\":1,\"token\":\"t\"}\n"},
      {"GET", "/token=WRONG", "", "", 404, "\n"},
      {"POST", "/sornravo/", "token=" + user, "kGetCurrentUser()", 200, "{\"user\":1}\n"},
      {"POST", "/sornravo/", "token=" + user + "\n", "", 200, "\n"},
      {"POST", "/dlcslist", R"({"ravoId":5,"token":"t","appId":"7"})", R"(kGetDlcList(5,"t",7))", 200,
       "{\"result\":1,\"data\":[9]}\n"},
      {"POST", "/isdlcinstalled", R"({"ravoId":1,"token":"t","appId":2,"dlcId":"3"})",
       R"(kIsDlcInstalled(1,"t",2,3))", 200, "{\"result\":1,\"data\":true}\n"},
      {"GET", "/appquit", "", "", 200, "{\"result\":1,\"data\":}\n"},
      {"GET", "/user/42/gameplayed/", "", "", 200, "{\"result\":1,\"data\":}\n"},
      {"GET", "/myachievement/1/2/x/", "", "", 200, "\n"},
      {"POST", "/login", R"({"username":"u","password":"p","otp":"o","isRememberMe":true})",
       R"(kLogin("u","p","o",true,false))", 200, "login\n"},
      {"POST", "/otplogin", R"({"username":"u","isAutoLogin":1})", R"(kLoginWithVerify("u","","",false,true))", 200,
       "otplogin\n"},
      {"POST", "/otp", R"({"username":"u"})", R"(kSendOtp("u"))", 200, "otp\n"},
      {"GET", "/tag?tag=a%26b%3Dc", "", R"(kGetTag("a&b=c"))", 200, "tag\n"},
      {"POST", "/taggingapp", R"({"tag":"fav","appId":"12"})", R"(kTagApp("fav",12))", 200, "tagged\n"},
      {"GET", "/app?id=7", "", "kGetApp(7,false)", 200, "{\"id\":7}\n"},
      {"GET", "/forceapp?id=7", "", "kGetApp(7,true)", 200, "{\"id\":7}\n"},
      {"GET", "/app?id=abc", "", "kGetApp(0,false)", 200, "{\"id\":7}\n"},
      {"GET", "/apps", "", "kGetApps()", 200, "[apps]\n"},
      {"GET", "/apps/", "", "", 404, "\n"},
      {"GET", "/runapp", "", "", 405, "\n"},
      {"POST", "/runapp", R"({"id":5})", "kRunApp(5,0)", 200, "{\"result\":1,\"data\":{\"pid\":1}}\n"},
      {"POST", "/runapp", "not json", "kRunApp(0,1)", 200, "{\"result\":1,\"data\":{\"pid\":1}}\n"},
      {"POST", "/runapp", R"({"id":5,"sync":2})", "kRunApp(5,2)", 200, "{\"result\":1,\"data\":{\"pid\":1}}\n"},
      {"POST", "/uninstallapp", "not json", "kUninstallApp(0)", 200, "uninstalling\n"},
      {"POST", "/settings", R"({"a":1})", R"(kSetSettings("{"a":1}"))", 200, "saved\n"},
      {"POST", "/applibs", R"({"path":"/games"})", R"(kAddAppLib("/games"))", 200,
       "{\"result\":3,\"data\":[\"/games\"]}\n"},
      {"POST", "/task", R"({"appId":1,"libraryFolder":"/l","version":"v&x=1"})", R"(kCreateTask(1,"/l","v&x=1"))",
       200, "task\n"},
      {"POST", "/befriend", R"({"toRavoId":3,"content":"hi"})", R"(kBefriend(3,"hi"))", 200,
       "{\"result\":1,\"data\":{\"ok\":1}}\n"},
      {"POST", "/remarkname", R"({"toRavoId":3,"content":"x"})", R"(kRemarkName(3,"x"))", 200,
       "{\"result\":0,\"data\":}\n"},
      {"POST", "/delfriend", R"({"toRavoId":3})", "kDeleteFriend(3)", 200, "{\"result\":1,\"data\":}\n"},
      {"POST", "/upcloudarchive", R"({"appId":4})", "kUploadCloudArchive(4)", 200, "{\"result\":1,\"data\":\"\"}\n"},
      {"POST", "/remotestoragedown", R"({"appId":4})", "kRemoteStorageDown(4)", 200,
       "{\"result\":0,\"data\":\"\"}\n"},
      {"POST", "/listener", R"({"url":"http://127.0.0.1","port":6000})", R"(kAddListener("http://127.0.0.1:6000"))",
       200, "1\n"},
      {"POST", "/listener", R"({"url":"http://127.0.0.1"})", R"(kAddListener("http://127.0.0.1:0"))", 200, "1\n"},
      {"POST", "/dellistener", R"({"listener":"http://127.0.0.1","port":6000})",
       R"(kRemoveListener("http://127.0.0.1:6000"))", 200, "1\n"},
      {"GET", "/remotestorageprogress?appId=1", "", "", 200, "\n"},
      {"GET", "/version", "", "kGetVersion()", 200, "1.0.0\n"},
      {"POST", "/installappfromlocal", R"({"appId":1,"srcDirectory":"/s","libraryDirectory":"/l"})",
       R"(kInstallAppFromLocal(1,"/s","/l"))", 200, "local\n"},
      {"POST", "/test", "", "", 200, "\n"},
      // No platform request for these: a relay text without a verb, and a
      // launch-time status other than "running" or "quit" (case matters).
      {"GET", "/ApiRequest/PUT/Box/mygame?a=1", "", "", 200, "\n"},
      {"POST", "/sendLauncheAppTime", R"({"appId":1,"sessionId":2,"t":3,"status":"Quit"})", "", 200, "\n"},
      {"GET", "/appstart?id=7", "", "kGameServicesAppStart(7)", 200, "{\"result\":1,\"data\":}\n"},
  };
  // The recorder is cleared before each row so that seen holds only this request's calls, and
  // SCOPED_TRACE names the request in any failure.
  for (const auto& r : rows) {
    fakes_.clear();
    auto reply = http_call(port_, r.method, r.target, r.body);
    SCOPED_TRACE(std::string(r.method) + " " + r.target + " " + r.body);
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(reply.body, r.reply);
    auto seen = fakes_.seen();
    // An empty call means the route must not touch the bus at all. Otherwise only the first record
    // is compared, because some routes, such as /applibs, make a second call.
    if (r.call.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      // ASSERT here is fatal, so one missing call ends the whole test and the remaining rows are
      // not run.
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), r.call);
    }
  }
}

// The recorder keeps records in the order it gets them, so this comparison proves kAddAppLib is
// handled before kGetAppLibs.
TEST_F(LocalApiTest, ApplibsCallsTheAddThenTheListInThatOrder) {
  http_call(port_, "POST", "/applibs", R"({"path":"/g"})");
  EXPECT_EQ(fakes_.seen(), (std::vector<std::string>{R"(kAddAppLib("/g"))", "kGetAppLibs()"}));
}

// Posted messages reach listeners asynchronously, so a reply may arrive before anything is
// recorded; wait_for blocks for up to 10 seconds until one record appears.
TEST_F(LocalApiTest, EventRoutesPostTheirMessageAndReturnAtOnce) {
  struct row {
    const char* method;
    const char* target;
    const char* body;
    const char* event;
    const char* reply;
  };
  const row rows[] = {
      {"POST", "/appquit", R"({"appId":12})", "kAppQuit(12)", "{\"result\":1,\"data\":}\n"},
      {"POST", "/clearsettings", "", "kClearSettings()", "\n"},
      {"POST", "/chatmsg", R"({"toRavoId":3,"content":"hello"})", R"(kSendChatMessage(3,"hello"))", "\n"},
      {"GET", "/switchuser", "", "kSwitchUser()", "\n"},
  };
  for (const auto& r : rows) {
    fakes_.clear();
    SCOPED_TRACE(r.target);
    auto reply = http_call(port_, r.method, r.target, r.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, r.reply);
    ASSERT_TRUE(fakes_.wait_for(1));
    EXPECT_EQ(fakes_.seen().front(), r.event);
  }
}

// A route whose component registered no handler, or a handler that throws,
// costs that request a 500, never the process.
TEST_F(LocalApiTest, MissingOrFailingHandlerIsAnErrorStatusAndServingGoesOn) {
  // Handlers can still be registered after Init. This handler throws, and its route is expected to
  // answer 500 rather than end the process.
  Trel::bus::register_handler<kGetTasks>(bus_, []() -> std::string { throw std::runtime_error("broken"); });
  // Nobody answers kGetSettings: the component is not in this build.
  auto missing = http_call(port_, "GET", "/settings");
  // With no handler at all the status is 503, not 500, and the body names the path that could not
  // be served.
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, "{\"result\":0,\"data\":\"not available yet: /settings\"}\n");
  EXPECT_EQ(http_call(port_, "GET", "/tasks").status, 500);
  // After both failures, a route that works still answers normally.
  EXPECT_EQ(http_call(port_, "GET", "/version").body, "1.0.0\n");
}

// Each bad input gets a specific 4xx status. A malformed id value or a bad percent escape gets
// 400, and a 5 MiB body (5u << 20) gets 413. Bytes that are not HTTP get 400. A foreign Origin
// header or a different host argument gets 403. A plain request afterwards still succeeds.
TEST_F(LocalApiTest, BadInputGetsClearAnswers) {
  EXPECT_EQ(http_call(port_, "GET", "/app?id={").status, 400);
  EXPECT_EQ(http_call(port_, "GET", "/app?id=%zz").status, 400);
  EXPECT_EQ(http_call(port_, "POST", "/settings", std::string(5u << 20, 'x')).status, 413);
  EXPECT_EQ(http_parse(http_exchange(port_, "\x16\x03\x01 garbage\r\n\r\n")).status, 400);
  EXPECT_EQ(http_call(port_, "POST", "/login", {}, "Origin: https://evil.example\r\n").status, 403);
  EXPECT_EQ(http_call(port_, "GET", "/version", {}, {}, "attacker.example").status, 403);
  EXPECT_EQ(http_call(port_, "GET", "/version").body, "1.0.0\n");
}

// The access codes and the web site allowed as a browser origin are
// deployment settings; without them the built-in codes apply and no browser
// origin is let in.
TEST(LocalApiSettings, AccessCodesAndOriginComeFromTheDeployment) {
  const std::string code(41, 'Q');
  // The deployment is installed before the server is built and reset right after it. The checks
  // that follow can only pass if the constructor copies the code and the origin at construction
  // time.
  Trel::deployment::install(Trel::deployment::from_json(
      R"({"LocalApiAccessCode":")" + code + R"(","LocalApiAllowedOrigin":"https://www.pelmo.example"})"));
  Trel::bus::ravo_bus bus(1);
  Trel::bus::register_handler<kGetCurrentUser>(bus, [] { return std::string("me"); });
  LocalHttpServer api(0, bus);
  Trel::deployment::install(Trel::deployment{});
  EXPECT_EQ(api.currentUserAccessCode, code);
  // The deployment supplies only one code, so the token route keeps a built-in 41-character code
  // that differs from the one supplied.
  EXPECT_EQ(api.currentUserTokenAccessCode.size(), 41u);
  EXPECT_NE(api.currentUserTokenAccessCode, code);
  ASSERT_TRUE(api.Init());
  int port = api.bound_port();
  // The allowed origin must match exactly; a look-alike host that only contains the allowed name
  // is refused with 403.
  EXPECT_EQ(http_call(port, "GET", "/token=" + code, {}, "Origin: https://www.pelmo.example\r\n").body, "me\n");
  EXPECT_EQ(http_call(port, "GET", "/token=" + code, {}, "Origin: https://pelmo.example.evil\r\n").status, 403);

  // A server built after the reset has no allowed origins and uses its built-in code.
  LocalHttpServer plain(0, bus);
  EXPECT_TRUE(plain.allowedOrigins.empty());
  EXPECT_NE(plain.currentUserAccessCode, code);
}

}  // namespace
