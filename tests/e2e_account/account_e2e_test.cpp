// The account end to end: the built Ravo in a temporary home logs in through
// its local API against two fake platforms (the API base, which also serves
// the member information, and the fallback base), publishes the login record
// that another process reads, keeps secrets out of its log, and quits at once.

#include "foundation/deployment.h"
#include "platform/process.h"
#include "tests/support/client_home.h"
#include "tests/support/read_file.h"
#include "tests/support/eventually.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_ui/fake_ui.h"
#include "tests/support/ravo_port.h"
#include "webapi/net_visit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Reply;

namespace {

constexpr char kUserCode[] = "user-code-e2e";
constexpr char kTokenCode[] = "token-code-e2e";
constexpr char kToken[] = "login-token-e2e-7f3a";
constexpr std::uint64_t kRavoId = 4294967301ULL;  // above 2^32
constexpr char kEncodeId[] = "u%2f1+a";           // "u/1 a" percent-encoded, lower-case digits
constexpr char kSecret[] = "secret";
constexpr char kSecretDigest[] = "5ebe2294ecd0e0f08eab7690d2a6ee69";
// Ravo's intervals are a tenth of the real ones: a platform that does not
// answer is given up after a second.
constexpr double kTimeScale = 0.1;

std::string SuccessReply(const std::string& token = kToken, std::uint64_t ravoId = kRavoId,
                         const std::string& userId = "u/1 a", const std::string& nick = "Nick One") {
  return fmt::format(R"({{"resultCode":1,"result":{{"token":"{}","ravoId":{},"nick":"{}",)"
                     R"("avatar":"https://img/1.png","userId":"{}","isdev":0}}}})",
                     token, ravoId, nick, userId);
}

using test_support::slurp;

using test_support::within;

// The digest a log-in sends for a password.
std::string Md5(const std::string& text) {
  std::string hex = fake::md5_hex(text);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
  return hex;
}

rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  return doc;
}

class AccountEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ravo-account.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Ravo and the reader program, started from here, live in this home.
    test_support::point_home_into(root_);
    test_support::place_program(RAVO_PROGRAM, root_ / "client");
    test_support::place_ui_stand_in(root_ / "client");

    fake::Options options;
    options.folder = root_ / "api";
    api_ = std::make_unique<fake::FakePlatform>(options);
    options.folder = root_ / "fallback";
    fallback_ = std::make_unique<fake::FakePlatform>(options);
    std::ofstream(root_ / "cas.pem") << slurp(api_->ca_file()) << "\n" << slurp(fallback_->ca_file());
    for (auto* fake : {api_.get(), fallback_.get()}) {
      fake->on("GET", "/api/MemberAPI/MemberInfo",
               Reply::json(R"({"resultCode":1,"data":{"memberstate":2,"expirestime":1893456000}})"));
      fake->on("POST", "/Account/otp", Reply::json(R"({"resultCode":1,"result":{}})"));
    }
  }

  void TearDown() override {
    if (pid_ > 0 && exit_.wait_for(0s) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      exit_.wait_for(10s);
    }
    for (int child : children_) ::kill(child, SIGKILL);
    api_.reset();
    fallback_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  // The client core answering on a port of its own, with the fake UI listening.
  void Start(int refreshSeconds = 6000) {
    port_ = test_support::free_loopback_port();
    test_support::port_race race([&] { return slurp(root_ / "ravo.err"); });
    const bool up = test_support::start_on_free_port(
        port_, race, [&](int port) { return Launch(port, refreshSeconds, race); },
        [&] {
          ::kill(pid_, SIGKILL);
          exit_.wait_for(10s);
        });
    ASSERT_TRUE(up) << slurp(root_ / "ravo.err");
    Post("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui_.port()) + "}");
  }

  // One run on `port`: true once it answers; false when it ended, lost the
  // port or did not answer in time.
  bool Launch(int port, int refreshSeconds, const test_support::port_race& race) {
    std::ofstream(root_ / "ravo.json", std::ios::trunc) << fmt::format(
        R"({{"LogToStderr":true,"LocalApiPort":{},"TimeScale":{},"ApiBaseUrl":"{}/","FallbackApiBaseUrl":"{}/",)"
        R"("MemberServiceUrl":"{}","CaBundle":"{}","LocalApiAccessCode":"{}","LocalApiTokenAccessCode":"{}",)"
        R"("TokenRefreshInterval":{}}})",
        port, kTimeScale, api_->base_url(), fallback_->base_url(), api_->base_url(), (root_ / "cas.pem").string(),
        kUserCode, kTokenCode, refreshSeconds);
    const auto run = test_support::start_logged({(root_ / "client/Ravo").string()}, root_ / "ravo.err");
    exit_ = run.ended;
    EXPECT_GT(run.pid, 0);
    if (run.pid <= 0) return false;
    pid_ = run.pid;
    const auto running = [&] { return exit_.wait_for(0s) != std::future_status::ready; };
    return within(15s, [&] { return !running() || race.lost() || !Get("/version").empty(); }) && running() &&
           !race.lost();
  }

  std::string Url(const std::string& route) const { return fmt::format("http://127.0.0.1:{}{}", port_, route); }
  std::string Get(const std::string& route) { return NetVisit().get(Url(route), ""); }
  std::string Post(const std::string& route, const std::string& body) { return NetVisit().post(Url(route), body); }

  std::string Login(const std::string& user, const std::string& password, bool remember = false,
                    const char* route = "/login", const std::string& otp = "") {
    rapidjson::Document body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    body.AddMember("username", rapidjson::Value(user.c_str(), a), a);
    body.AddMember("password", rapidjson::Value(password.c_str(), a), a);
    body.AddMember("otp", rapidjson::Value(otp.c_str(), a), a);
    body.AddMember("isRememberMe", remember, a);
    body.AddMember("isAutoLogin", false, a);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    body.Accept(w);
    return Post(route, buffer.GetString());
  }

  // The requests of one path a fake saw, and the "data" of the last one.
  static std::vector<fake::Request> Seen(const fake::FakePlatform& fake, const std::string& path) {
    std::vector<fake::Request> out;
    for (auto& r : fake.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  static rapidjson::Document LastData(const fake::FakePlatform& fake, const std::string& path) {
    auto seen = Seen(fake, path);
    return Parse(seen.empty() ? std::string() : fake::envelope_data(seen.back().body));
  }

  // The login record as the reader program, another process, prints it.
  std::vector<rapidjson::Document> ReadRecord() {
    std::vector<rapidjson::Document> lines;
    FILE* pipe = ::popen((std::string(LOGIN_RECORD_READER) + " 2>/dev/null").c_str(), "r");
    if (!pipe) return lines;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) lines.push_back(Parse(line));
    ::pclose(pipe);
    return lines;
  }

  std::optional<int> Quit() {
    ::kill(pid_, SIGTERM);
    if (exit_.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return exit_.get();
  }

  // Every secret given must be absent from the log, the program's output and
  // the command lines of Ravo and of the programs it started.
  void ExpectNoSecrets(const std::vector<std::string>& secrets) {
    std::vector<std::pair<std::string, std::string>> places;
    // The user-interface program is started among the last steps of the
    // start-up, which on a busy machine can come after a short test's log-in.
    const auto children = [&] {
      places = {{"ravo.log", slurp(root_ / "home/data/Ravo/userdata/ravo.log")},
                {"standard error", slurp(root_ / "ravo.err")},
                {"Ravo's command line", slurp(fmt::format("/proc/{}/cmdline", pid_))}};
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent != pid_) continue;
        const std::string command_line = slurp(entry.path() / "cmdline");
        if (command_line == places[2].second) continue;  // started, its program not yet in place
        places.push_back({"a started program's command line", command_line});
        children_.push_back(std::stoi(name));
      }
      return places.size() >= 4;
    };
    ASSERT_TRUE(within(30s, children)) << "the user-interface program is not running";
    ASSERT_FALSE(places[0].second.empty()) << "no log to look into";
    for (const auto& [where, text] : places)
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
  }

  fs::path root_;
  int port_ = 0;
  int pid_ = -1;
  std::vector<int> children_;  // programs Ravo started, ended with the test
  std::shared_future<int> exit_;
  std::unique_ptr<fake::FakePlatform> api_, fallback_;
  testing_fakes::fake_ui ui_;
};

TEST_F(AccountEndToEnd, LogInPublishesTheUserAndKeepsSecretsOutOfSight) {
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  api_->on("POST", "/Box/launchapptime", Reply::json(R"({"resultCode":1,"result":{"sessionId":77}})"));
  api_->on("PUT", "/Box/launchapptime", Reply::json(R"({"resultCode":1,"result":{"totaltime":1}})"));
  Start();

  EXPECT_EQ(Login("player1", kSecret, true),
            std::string(R"({"resultCode":1,"data":{"id":"player1","encode_id":"u%2f1+a","token":"login-token-e2e-7f3a",)") +
                R"("pwd":"5ebe2294ecd0e0f08eab7690d2a6ee69","nickname":"Nick+One","ravoId":4294967301,)"
                R"("avatar":"https://img/1.png","sex":0,"isDeveloper":0,"vipState":2,"vipExpirestime":1893456000,)"
                R"("desUserId":""}})"
                "\n");
  auto login = Seen(*api_, "/Account/token");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(fake::check_system_envelope(login[0].body, api_->keys())) << login[0].body;
  ASSERT_EQ(Seen(*api_, "/api/MemberAPI/MemberInfo").size(), 1u);
  EXPECT_EQ(Seen(*api_, "/api/MemberAPI/MemberInfo")[0].query, std::string("userid=") + kEncodeId);

  // The current user through both access codes and the page form.
  const std::string withEncodeId =
      R"({"id":"player1","encode_id":"u%2f1+a","token":"u%2f1+a","pwd":"","nickname":"Nick+One",)"
      R"("ravoId":4294967301,"avatar":"https://img/1.png"})"
      "\n";
  EXPECT_EQ(Get(std::string("/token=") + kUserCode), withEncodeId);
  EXPECT_EQ(Post("/sornravo/", std::string("token=") + kUserCode), withEncodeId);
  EXPECT_EQ(Post("/sornravo/", std::string("token=") + kUserCode + "\n"), "\n");
  EXPECT_EQ(Get(std::string("/token=") + kTokenCode),
            R"({"id":"player1","encode_id":"u%2f1+a","token":"login-token-e2e-7f3a","pwd":"","nickname":"Nick+One",)"
            R"("ravoId":4294967301,"avatar":"https://img/1.png"})"
            "\n");

  // Later platform requests are signed as the new user.
  Post("/getLauncheAppTimeSessionId", R"({"appId":10001})");
  auto session = Seen(*api_, "/Box/launchapptime");
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(fake::check_user_envelope(session[0].body, api_->keys(), kRavoId, kToken)) << session[0].body;

  // Remember-me: the name in clear, the digest sealed, never in clear.
  const std::string settings = slurp(root_ / "home/data/Ravo/userdata/setting.json");
  auto saved = Parse(settings);
  ASSERT_TRUE(saved.IsObject()) << settings;
  ASSERT_TRUE(saved.HasMember("account")) << settings;
  EXPECT_STREQ(saved["account"]["userName"].GetString(), "player1");
  EXPECT_EQ(std::string(saved["account"]["passWord"].GetString()).rfind("enc1:", 0), 0u);
  EXPECT_EQ(settings.find(kSecretDigest), std::string::npos);

  // The login record, read by another process: two equal, owner-only records.
  auto record = ReadRecord();
  ASSERT_EQ(record.size(), 2u);
  for (auto& r : record) {
    ASSERT_TRUE(r.IsObject());
    EXPECT_STREQ(r["mode"].GetString(), "600");
    EXPECT_STREQ(r["login_name"].GetString(), "player1");
    EXPECT_STREQ(r["user_id"].GetString(), kEncodeId);
    EXPECT_STREQ(r["token"].GetString(), kEncodeId);
    EXPECT_STREQ(r["password"].GetString(), "");
    EXPECT_STREQ(r["nick"].GetString(), "Nick One");
    EXPECT_EQ(r["ravo_id"].GetUint64(), kRavoId);
  }

  // Another user replaces every object; remember-me off empties the account.
  api_->on("POST", "/Account/token", Reply::json(SuccessReply("token-2", 42, "second/id", "Second")));
  Login("second\"user", "other-password");
  record = ReadRecord();
  ASSERT_EQ(record.size(), 2u);
  for (auto& r : record) {
    EXPECT_STREQ(r["login_name"].GetString(), "second\"user");
    EXPECT_STREQ(r["user_id"].GetString(), "second%2fid");
    EXPECT_STREQ(r["token"].GetString(), "second%2fid");
    EXPECT_STREQ(r["nick"].GetString(), "Second");
    EXPECT_EQ(r["ravo_id"].GetUint64(), 42u);
  }
  EXPECT_STREQ(LastData(*api_, "/Account/token")["userName"].GetString(), "second\"user");
  saved = Parse(slurp(root_ / "home/data/Ravo/userdata/setting.json"));
  EXPECT_STREQ(saved["account"]["userName"].GetString(), "");
  EXPECT_STREQ(saved["account"]["passWord"].GetString(), "");

  // A nick too long for the record leaves the previous record whole.
  api_->on("POST", "/Account/token", Reply::json(SuccessReply("token-3", 43, "third", std::string(2000, 'n'))));
  Login("third", "third-password");
  record = ReadRecord();
  ASSERT_EQ(record.size(), 2u);
  for (auto& r : record) {
    EXPECT_STREQ(r["login_name"].GetString(), "second\"user");
    EXPECT_EQ(r["ravo_id"].GetUint64(), 42u);
  }

  ExpectNoSecrets({kSecret, kSecretDigest, kToken, "other-password", "token-2", "token-3",
                   Md5("other-password"), Md5("third-password")});
  EXPECT_EQ(Quit(), 0);
}

TEST_F(AccountEndToEnd, RefusalsPasswordFormsAndOneTimeCodes) {
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  Start();
  ASSERT_NE(Login("player1", kSecret).find(R"("resultCode":1,)"), std::string::npos);

  // Outcomes: the reply tells the code and nothing of the signed-in user; the
  // next request goes to the base the fail-over rules give.
  const struct {
    const char* name;
    Reply reply;
    int code;
    bool failOver;
  } outcomes[] = {
      {"refusal 2", Reply::json(R"({"resultCode":2,"result":"wrong password"})"), 2, false},
      {"refusal 3", Reply::json(R"({"resultCode":3,"result":"try the other server"})"), 3, true},
      {"no reply", Reply::stall(5s), 0, true},
      {"cut reply", Reply::cut(SuccessReply()), 0, true},
  };
  bool onFallback = false;
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.name);
    api_->on("POST", "/Account/token", o.reply);
    fallback_->on("POST", "/Account/token", o.reply);
    api_->clear_requests();
    fallback_->clear_requests();
    const std::string reply = Login("intruder", "guess");
    auto parsed = Parse(reply);
    ASSERT_TRUE(parsed.IsObject()) << reply;
    EXPECT_EQ(parsed["resultCode"].GetInt(), o.code);
    EXPECT_EQ(reply.find(kToken), std::string::npos);
    EXPECT_EQ(reply.find(kSecretDigest), std::string::npos);
    EXPECT_EQ(Seen(onFallback ? *fallback_ : *api_, "/Account/token").size(), 1u);
    if (o.failOver) onFallback = !onFallback;
    Post("/otp", R"({"username":"1"})");
    EXPECT_EQ(Seen(*fallback_, "/Account/otp").size(), onFallback ? 1u : 0u);
    EXPECT_EQ(Seen(*api_, "/Account/otp").size(), onFallback ? 0u : 1u);
  }
  // The signed-in user is still the one of the last success.
  EXPECT_NE(Get(std::string("/token=") + kTokenCode).find(kToken), std::string::npos);

  // Password forms, as the platform receives them.
  auto& current = onFallback ? *fallback_ : *api_;
  current.on("POST", "/Account/token", Reply::json(SuccessReply()));
  const std::string thirty(30, 'x'), thirtyOne(31, 'x');
  auto md5 = Md5;
  const struct {
    std::string posted, sent;
  } forms[] = {{"", ""}, {thirty, md5(thirty)}, {thirtyOne, md5(thirtyOne)}, {kSecretDigest, kSecretDigest}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.posted);
    Login("player1", f.posted);
    EXPECT_EQ(LastData(current, "/Account/token")["passWord"].GetString(), f.sent);
  }

  // One-time codes: the phone or e-mail form, then the log-in with the code.
  const struct {
    std::string account, phone, email;
  } accounts[] = {{"13800138000", "13800138000", ""}, {"a\"b@example.com", "", "a\"b@example.com"}, {"", "", ""}};
  for (const auto& a : accounts) {
    SCOPED_TRACE(a.account);
    rapidjson::Document body(rapidjson::kObjectType);
    body.AddMember("username", rapidjson::Value(a.account.c_str(), body.GetAllocator()), body.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    body.Accept(w);
    EXPECT_EQ(Post("/otp", buffer.GetString()), "{\"resultCode\":1,\"data\":{}}\n");
    auto data = LastData(current, "/Account/otp");
    ASSERT_TRUE(data.IsObject());
    EXPECT_EQ(data["phone"].GetString(), a.phone);
    EXPECT_EQ(data["email"].GetString(), a.email);
  }
  current.on("POST", "/Account/otp", Reply::json(R"({"resultCode":9,"result":"too many"})"));
  EXPECT_EQ(Post("/otp", R"({"username":"13800138000"})"), "{\"resultCode\":9,\"data\":{}}\n");
  current.on("POST", "/Account/otptoken", Reply::json(SuccessReply("otp-token", 7)));
  EXPECT_NE(Login("13800138000", "", false, "/otplogin", "12\"34").find(R"("ravoId":7,)"), std::string::npos);
  auto data = LastData(current, "/Account/otptoken");
  ASSERT_TRUE(data.IsObject());
  EXPECT_STREQ(data["otp"].GetString(), "12\"34");
  EXPECT_STREQ(data["passWord"].GetString(), "");

  // Hostile callers: the core answers, keeps its user and stays on its base.
  current.on("POST", "/Account/token", Reply::json(R"({"resultCode":2,"result":"no"})"));
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const std::string huge(1 << 20, 'u');
  const std::string hostile[] = {nested, "not json", R"({"username":")" + huge + R"(","password":"x"})",
                                 R"({"username":{"a":[1,{"b":2}]},"password":7,"isRememberMe":"yes"})"};
  for (const auto& body : hostile) {
    auto reply = Parse(Post("/login", body));
    ASSERT_TRUE(reply.IsObject());
    EXPECT_EQ(reply["resultCode"].GetInt(), 2);
  }
  EXPECT_EQ(Parse(Post("/otp", R"({"username":")" + huge + R"("})"))["resultCode"].GetInt(), 9);
  std::vector<std::future<std::string>> many;
  for (int i = 0; i < 16; ++i)
    many.push_back(std::async(std::launch::async, [&, i] { return Login("caller" + std::to_string(i), "guess"); }));
  for (auto& reply : many) EXPECT_EQ(Parse(reply.get())["resultCode"].GetInt(), 2);
  EXPECT_NE(Get(std::string("/token=") + kTokenCode).find("otp-token"), std::string::npos);

  ExpectNoSecrets({kSecret, kSecretDigest, kToken, "otp-token"});
  EXPECT_EQ(Quit(), 0);
}

TEST_F(AccountEndToEnd, TokenRefreshAfterTheIntervalThenAQuickQuit) {
  api_->on("POST", "/Account/token", Reply::json(SuccessReply()));
  api_->on("POST", "/Account/refreshmac", Reply::json(R"({"resultCode":1,"result":{}})"));
  api_->on("GET", "/Account/refreshtoken", Reply::json(R"({"resultCode":1,"result":{}})"));
  Start(/*refreshSeconds=*/10);  // one second under the time scale
  ASSERT_NE(Login("player1", kSecret).find(R"("resultCode":1,)"), std::string::npos);
  // A second log-in does not start a second refresh cycle of its own.
  ASSERT_NE(Login("player1", kSecret).find(R"("resultCode":1,)"), std::string::npos);

  ASSERT_TRUE(within(15s, [&] { return !Seen(*api_, "/Account/refreshtoken").empty(); })) << slurp(root_ / "ravo.err");
  std::vector<std::string> order;
  for (auto& r : api_->requests())
    if (r.path == "/Account/refreshmac" || r.path == "/Account/refreshtoken") order.push_back(r.path);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "/Account/refreshmac");
  EXPECT_EQ(order[1], "/Account/refreshtoken");
  auto mac = Seen(*api_, "/Account/refreshmac");
  EXPECT_TRUE(fake::check_user_envelope(mac[0].body, api_->keys(), kRavoId, kToken)) << mac[0].body;
  auto token = Seen(*api_, "/Account/refreshtoken");
  EXPECT_TRUE(fake::check_user_query(token[0].query, api_->keys(), kRavoId, kToken)) << token[0].query;

  ExpectNoSecrets({kSecret, kSecretDigest, kToken});
  EXPECT_EQ(Quit(), 0);
}

}  // namespace
