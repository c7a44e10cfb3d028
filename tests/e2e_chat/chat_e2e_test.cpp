// Chat end to end: the built Ravo in a temporary home logs in through its
// local API, finds the fake chat server through the fake platform, logs in
// there, pushes a friend's message to the user-interface listener, sends the
// user's message to the server and files its acknowledgement, and connects
// again after the server drops it.

#include "foundation/deployment.h"
#include "platform/process.h"
#include "proto/chat_cpp/chat.pb.h"
#include "tests/fake_chat/fake_chat.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_ui/fake_ui.h"
#include "webapi/net_visit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Reply;

namespace {

constexpr std::uint64_t kRavoId = 4294967301ULL;  // above 2^32
constexpr std::uint64_t kFriend = 7;
constexpr double kTimeScale = 0.1;  // the 100-second reconnect wait takes 10 s

std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Condition>
bool Within(std::chrono::milliseconds bound, Condition condition) {
  for (auto end = std::chrono::steady_clock::now() + bound; !condition();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Rows of one query on a store file, each row's columns joined by "|".
std::vector<std::string> Query(const fs::path& file, const char* sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += "|";
        if (auto* text = sqlite3_column_text(s, i)) row += reinterpret_cast<const char*>(text);
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

class ChatEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ravo-chat.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "client/ui");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    const std::pair<const char*, const char*> home[] = {{"HOME", "home"},
                                                        {"XDG_RUNTIME_DIR", "run"},
                                                        {"XDG_DATA_HOME", "home/data"},
                                                        {"XDG_CONFIG_HOME", "home/config"},
                                                        {"RAVO_CONFIG", "ravo.json"}};
    for (const auto& [variable, place] : home) ::setenv(variable, (root_ / place).c_str(), 1);
    Trel::deployment::install(Trel::deployment::from_json("{}"));
    std::error_code ec;
    fs::create_hard_link(RAVO_PROGRAM, root_ / "client/Ravo", ec);
    if (ec) fs::copy_file(RAVO_PROGRAM, root_ / "client/Ravo");
    std::ofstream(root_ / "client/ui/RavoLauncher") << "#!/bin/sh\nexec sleep 120\n";
    fs::permissions(root_ / "client/ui/RavoLauncher", fs::perms::owner_all);

    fake::Options options;
    options.folder = root_ / "api";
    api_ = std::make_unique<fake::FakePlatform>(options);
    chat_.set_user("player1", kRavoId);
    api_->on("GET", "/api/MemberAPI/MemberInfo",
             Reply::json(R"({"resultCode":1,"data":{"memberstate":2,"expirestime":1893456000}})"));
    api_->on("POST", "/Account/token",
             Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"token":"tok-e2e","ravoId":{},"nick":"One",)"
                                     R"("avatar":"https://img/1.png","userId":"u1","isdev":0}}}})",
                                     kRavoId)));
    // Discovery: the automatic server answers without an address, so the
    // info service's databox is asked.
    api_->on("GET", "/chat/automatic_server/", Reply::json(R"({"result":1,"data":{"wan_ip":"","chat_port":0}})"));
    api_->on("POST", "/databox.ashx",
             Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"ip":"127.0.0.1","port":{}}}}})", chat_.port())));
    api_->on("GET", "/Friend/notifications", Reply::json(R"({"resultCode":1,"result":[]})"));
    api_->on("GET", "/Friend/friends",
             Reply::json(R"({"resultCode":1,"result":[{"ravoId":7,"nick":"Seven","UserId":"u7","avatar":"a.png",)"
                         R"("signature":"hi","sex":1,"nameRemark":"Mate"}]})"));
  }

  void TearDown() override {
    if (pid_ > 0 && exit_.wait_for(0s) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      exit_.wait_for(10s);
    }
    api_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  void Start() {
    {
      fake::RefusingPort probe;
      port_ = probe.port();
    }
    std::ofstream(root_ / "ravo.json") << fmt::format(
        R"({{"LocalApiPort":{2},"TimeScale":{3},"ApiBaseUrl":"{0}/","FallbackApiBaseUrl":"{0}/","InfoServiceUrl":"{0}",)"
        R"("MemberServiceUrl":"{0}","ChatDiscoveryBaseUrl":"{0}/chat","CaBundle":"{1}"}})",
        api_->base_url(), api_->ca_file().string(), port_, kTimeScale);
    const int out = ::open((root_ / "ravo.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    platform::spawn_options spawn;
    spawn.stdout_fd = out;
    spawn.stderr_to_stdout = true;
    auto ended = std::make_shared<std::promise<int>>();
    exit_ = ended->get_future().share();
    auto r = platform::spawn({(root_ / "client/Ravo").string()}, spawn);
    ::close(out);
    ASSERT_GT(r.pid, 0);
    pid_ = r.pid;
    platform::child_watcher::instance().watch(r.pid, [ended](bool, int code) { ended->set_value(code); });
    ASSERT_TRUE(Within(15s, [&] { return !Get("/version").empty(); })) << Slurp(root_ / "ravo.err");
    Post("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui_.port()) + "}");
  }

  std::string Url(const std::string& route) const { return fmt::format("http://127.0.0.1:{}{}", port_, route); }
  std::string Get(const std::string& route) { return NetVisit().get(Url(route), ""); }
  std::string Post(const std::string& route, const std::string& body) { return NetVisit().post(Url(route), body); }

  std::vector<std::string> ChatPushes() {
    std::vector<std::string> out;
    for (auto& p : ui_.pushes())
      if (p.route.ends_with("/chatmsg")) out.push_back(p.body);
    return out;
  }
  fs::path UserFolder() const { return root_ / "home/data/Ravo/userdata" / std::to_string(kRavoId); }

  fs::path root_;
  int port_ = 0;
  int pid_ = -1;
  std::shared_future<int> exit_;
  std::unique_ptr<fake::FakePlatform> api_;
  fake::ChatServer chat_;
  testing_fakes::fake_ui ui_;
};

TEST_F(ChatEndToEnd, LoginConnectsAndMessagesTravelBothWaysAndSurviveADrop) {
  Start();
  const std::string reply = Post("/login", R"({"username":"player1","password":"secret","otp":"",)"
                                           R"("isRememberMe":false,"isAutoLogin":false})");
  ASSERT_NE(reply.find(R"("resultCode":1)"), std::string::npos) << reply;

  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(1)) << Slurp(root_ / "ravo.err");
  auto login = chat_.received_of<chat::LoginRequest>().front();
  EXPECT_EQ(login->passport(), "player1");
  EXPECT_EQ(login->password(), "5ebe2294ecd0e0f08eab7690d2a6ee69");  // the digest of "secret"
  EXPECT_FALSE(login->host_name().empty());
  ASSERT_TRUE(Within(10s, [&] {
    for (auto& r : api_->requests())
      if (r.path == "/Friend/friends") return true;
    return false;
  }));

  // A friend's message reaches the listener with the friend's profile.
  chat::UserChatMessage incoming;
  incoming.set_id(555);
  incoming.set_message_type(chat::ChatNormalMessage);
  incoming.set_sender_ravo_id(kFriend);
  incoming.set_receiver_ravo_id(kRavoId);
  incoming.set_content("hello there");
  incoming.set_timestamp(1700000000);
  chat_.push(kRavoId, incoming);
  ASSERT_TRUE(Within(10s, [&] { return !ChatPushes().empty(); }));
  EXPECT_EQ(ChatPushes().front(),
            R"({"id":555,"fromClient":0,"sequence":0,"messageType":1,"from":{"id":"u7","ravoId":7,"nickname":"Seven",)"
            R"("remarkName":"Mate","avatarUrl":"a.png","signature":"hi","sex":1,"isOnline":0},"to":4294967301,)"
            R"("content":"hello+there","timestamp":1700000000})");

  // The user's message reaches the server; its acknowledgement files it.
  Post("/chatmsg", R"({"toRavoId":7,"content":"hi back"})");
  ASSERT_TRUE(chat_.wait_for<chat::UserChatMessage>(1));
  EXPECT_EQ(chat_.received_of<chat::UserChatMessage>().front()->content(), "hi back");
  const fs::path store = UserFolder() / "chat_db.dat";
  ASSERT_TRUE(Within(10s, [&] { return Query(store, "SELECT id FROM chat_message ORDER BY id;").size() == 2; }));
  EXPECT_EQ(Query(store, "SELECT id,content FROM chat_message ORDER BY id;"),
            (std::vector<std::string>{"555|hello there", "1000|hi back"}));
  EXPECT_EQ(Query(store, "SELECT sql FROM sqlite_master WHERE name='chat_message';"),
            (std::vector<std::string>{"CREATE TABLE chat_message (id INTEGER PRIMARY KEY,message_type INTEGER,"
                                      "sender_ravo_id INTEGER,receiver_ravo_id INTEGER,content VARCHAR(2048),"
                                      "timestamp INTEGER)"}));
  EXPECT_EQ(Query(UserFolder() / "notifications.dat", "SELECT sql FROM sqlite_master WHERE name='notification_message';"),
            (std::vector<std::string>{
                "CREATE TABLE notification_message (id INTEGER PRIMARY KEY, notify_type INT, timestamp_ INTEGER, "
                "from_ravo_number INTEGER, to_ravor_number INTEGER, summary VARCHAR (255), url VARCHAR (255), "
                "content VARCHAR (255), app_id INTEGER, is_read BOOLEAN, is_user_processed BOOLEAN)"}));

  // A length the codec refuses closes the connection; the client logs in
  // again after its wait, and what was typed meanwhile arrives after that.
  chat_.send_raw(std::string("\x7f\xff\xff\xff", 4));
  ASSERT_TRUE(chat_.wait_until([&] { return chat_.open_connections() == 0; }, 10s));
  Post("/chatmsg", R"({"toRavoId":7,"content":"while down"})");
  EXPECT_FALSE(Get("/version").empty());
  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(2, 40s));
  ASSERT_TRUE(chat_.wait_for<chat::UserChatMessage>(2, 20s));
  EXPECT_EQ(chat_.received_of<chat::UserChatMessage>().back()->content(), "while down");
  ASSERT_TRUE(Within(10s, [&] { return Query(store, "SELECT id FROM chat_message;").size() == 3; }));
  EXPECT_EQ(chat_.received_of<chat::UserChatMessage>().size(), 2u);  // nothing sent twice
}

}  // namespace
