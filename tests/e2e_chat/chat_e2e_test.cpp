// Chat end to end: the built Ravo in a temporary home logs in through its
// local API, finds the fake chat server through the fake platform, logs in
// there, pushes a friend's message to the user-interface listener, sends the
// user's message to the server and files its acknowledgement, and connects
// again after the server drops it. Then: notifications of every kind on
// their way to the interface and the store, a server that drops the
// connection again and again while both sides send, a burst from the server,
// a kill of the client core in the middle of saving notifications, a
// connection that stands but no longer serves, and a long notification list
// at the log-in.

#include "foundation/deployment.h"
#include "platform/process.h"
#include "proto/chat_cpp/chat.pb.h"
#include "tests/support/http_test_client.h"
#include "tests/support/client_home.h"
#include "tests/support/read_file.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/small_volume.h"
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

#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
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
constexpr char kLogInBody[] =
    R"({"username":"player1","password":"secret","otp":"","isRememberMe":false,"isAutoLogin":false})";
constexpr std::uint64_t kGame = 1000003;  // installed in the library

using test_support::slurp;

using test_support::within;

// Rows of one query on a store file, each row's columns joined by "|". Opened
// for writing, SQLite first rolls back what an interrupted writer left.
std::vector<std::string> Query(const fs::path& file, const char* sql, bool writable = false) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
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
    test_support::point_home_into(root_);
    test_support::place_program(RAVO_PROGRAM, root_ / "client");
    test_support::place_ui_stand_in(root_ / "client");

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
    api_->on("PUT", "/Friend/notifications", Reply::json(R"({"resultCode":1,"result":{}})"));
    api_->on("GET", "/Account/user", [](const fake::Request& r) {
      if (r.param("userid") == "8")
        return Reply::json(R"({"resultCode":1,"result":{"ravoId":8,"nick":"Eight","UserId":"u8"}})");
      return Reply::json(R"({"resultCode":0,"result":null})");
    });
    // One installed game, for the notifications that name an app.
    const fs::path apps = root_ / "client/RavoAppLibrary/apps";
    fs::create_directories(apps / "Game/data");
    std::ofstream(apps / "Game/data/f0") << "1234";
    std::ofstream(apps / ("app_" + std::to_string(kGame) + ".manifest"))
        << R"({"appid":)" << kGame << R"(,"name":"n","version":"1.0"})";
    api_->on("GET", "/Game/app",
             Reply::json(R"({"resultCode":1,"result":{"gameId":1000003,"shortName":"G","projectName":"Game",)"
                         R"("appVersion":"1.0","packageId":1,"packageSizeMB":1,"installSizeMB":1}})"));
  }

  void TearDown() override {
    if (pid_ > 0 && exit_.wait_for(0s) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      exit_.wait_for(10s);
    }
    api_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  // `wrapper`: a command that runs the client core, its path as the last argument.
  void Start(double timeScale = kTimeScale, std::vector<std::string> wrapper = {}) {
    port_ = test_support::free_loopback_port();
    std::ofstream(root_ / "ravo.json") << fmt::format(
        R"({{"LogToStderr":true,"LocalApiPort":{2},"TimeScale":{3},"ApiBaseUrl":"{0}/","FallbackApiBaseUrl":"{0}/","InfoServiceUrl":"{0}",)"
        R"("MemberServiceUrl":"{0}","ChatDiscoveryBaseUrl":"{0}/chat","CaBundle":"{1}"}})",
        api_->base_url(), api_->ca_file().string(), port_, timeScale);
    wrapper.push_back((root_ / "client/Ravo").string());
    const auto run = test_support::start_logged(wrapper, root_ / "ravo.err");
    exit_ = run.ended;
    ASSERT_GT(run.pid, 0);
    pid_ = run.pid;
    ASSERT_TRUE(within(15s, [&] { return !Get("/version").empty(); })) << slurp(root_ / "ravo.err");
    Post("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui_.port()) + "}");
  }

  void LogIn() {
    const std::string reply = Post("/login", kLogInBody);
    ASSERT_NE(reply.find(R"("resultCode":1)"), std::string::npos) << reply;
  }
  // Logged in to the chat server, the friend list fetched.
  void LogInToChat(std::size_t logins = 1) {
    LogIn();
    ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(logins)) << slurp(root_ / "ravo.err");
    ASSERT_TRUE(within(20s, [&] {
      std::size_t fetched = 0;
      for (auto& r : api_->requests()) fetched += r.path == "/Friend/friends" ? 1 : 0;
      return fetched >= logins;
    }));
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ASSERT_EQ(exit_.wait_for(20s), std::future_status::ready);
  }

  std::string Url(const std::string& route) const { return fmt::format("http://127.0.0.1:{}{}", port_, route); }
  std::string Get(const std::string& route) { return NetVisit().get(Url(route), ""); }
  std::string Post(const std::string& route, const std::string& body) { return NetVisit().post(Url(route), body); }

  std::vector<std::string> Pushes(const std::string& route) {
    std::vector<std::string> out;
    for (auto& p : ui_.pushes())
      if (p.route.ends_with(route)) out.push_back(p.body);
    return out;
  }
  std::vector<std::string> ChatPushes() { return Pushes("/chatmsg"); }
  fs::path UserFolder() const { return root_ / "home/data/Ravo/userdata" / std::to_string(kRavoId); }

  fs::path NotificationStore() const { return UserFolder() / "notifications.dat"; }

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

  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(1)) << slurp(root_ / "ravo.err");
  auto login = chat_.received_of<chat::LoginRequest>().front();
  EXPECT_EQ(login->passport(), "player1");
  EXPECT_EQ(login->password(), "5ebe2294ecd0e0f08eab7690d2a6ee69");  // the digest of "secret"
  EXPECT_FALSE(login->host_name().empty());
  ASSERT_TRUE(within(10s, [&] {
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
  ASSERT_TRUE(within(10s, [&] { return !ChatPushes().empty(); }));
  EXPECT_EQ(ChatPushes().front(),
            R"({"id":555,"fromClient":0,"sequence":0,"messageType":1,"from":{"id":"u7","ravoId":7,"nickname":"Seven",)"
            R"("remarkName":"Mate","avatarUrl":"a.png","signature":"hi","sex":1,"isOnline":0},"to":4294967301,)"
            R"("content":"hello+there","timestamp":1700000000})");

  // The user's message reaches the server; its acknowledgement files it.
  Post("/chatmsg", R"({"toRavoId":7,"content":"hi back"})");
  ASSERT_TRUE(chat_.wait_for<chat::UserChatMessage>(1));
  EXPECT_EQ(chat_.received_of<chat::UserChatMessage>().front()->content(), "hi back");
  const fs::path store = UserFolder() / "chat_db.dat";
  ASSERT_TRUE(within(10s, [&] { return Query(store, "SELECT id FROM chat_message ORDER BY id;").size() == 2; }));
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
  ASSERT_TRUE(within(10s, [&] { return Query(store, "SELECT id FROM chat_message;").size() == 3; }));
  EXPECT_EQ(chat_.received_of<chat::UserChatMessage>().size(), 2u);  // nothing sent twice
}

chat::PushNotificationMessage Notification(std::uint64_t id, int type, std::uint64_t appId = 0) {
  chat::PushNotificationMessage n;
  n.set_id(id);
  n.set_notify_type(static_cast<chat::NotificationType>(type));
  n.set_from_ravo_id(8);
  n.set_to_ravo_id(kRavoId);
  n.set_app_id(appId);
  n.set_timestamp(1700000000000 + static_cast<std::int64_t>(id));
  n.set_summary("a%20b%26c");
  n.set_url("https://x/?a=1&b=2");
  n.set_content("c");
  return n;
}

chat::UserChatMessage FriendMessage(std::int64_t id, const std::string& text) {
  return fake::chat_message(kFriend, kRavoId, id, text);
}

// The "id" members of a JSON array's objects, or of one object's.
std::vector<std::uint64_t> Ids(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  std::vector<std::uint64_t> ids;
  if (doc.IsObject() && doc.HasMember("id")) ids.push_back(doc["id"].GetUint64());
  if (doc.IsArray())
    for (auto& n : doc.GetArray()) ids.push_back(n["id"].GetUint64());
  return ids;
}

std::vector<std::uint64_t> StoredIds(const fs::path& store) {
  std::vector<std::uint64_t> ids;
  for (auto& row : Query(store, "SELECT id FROM notification_message ORDER BY id;")) ids.push_back(std::stoull(row));
  return ids;
}

// Each kind of notification the server pushes: whether the interface gets
// "/notify", whether GET "/notifications" lists it, whether it is stored.
TEST_F(ChatEndToEnd, EachKindOfNotificationReachesTheInterfaceAndTheStoreAsItShould) {
  struct Case {
    std::uint64_t id;
    int type;
    std::uint64_t appId;
    bool pushed, listed, stored;
  };
  const std::vector<Case> cases = {
      {1, 10, 0, true, true, true},       // friend request
      {2, 11, 0, true, true, true},       // new friend
      {3, 12, 0, true, false, false},     // friendship ended
      {4, 13, 0, true, true, true},       // request accepted
      {5, 30, 0, false, false, false},    // an app notification without its app: dropped
      {6, 30, kGame, true, true, true},   // with an installed app
      {7, 31, 999, false, false, true},   // an app the library does not know: kept, not shown
      {8, 32, 999, true, true, true},     // shown with an empty app
      {9, 50, kGame, true, true, true},
      {10, 61, 0, true, false, false},
      {11, 70, 0, true, true, true},
      {12, 201, 0, true, false, false},   // a kind this client does not know
      {11, 70, 0, true, false, false},    // the last stored id again: pushed, not kept twice
  };
  Start();
  LogInToChat();
  for (const auto& c : cases) chat_.push(kRavoId, Notification(c.id, c.type, c.appId));
  // A message after them orders the wait: all of them were handled before it.
  chat_.push(kRavoId, FriendMessage(900, "after"));
  ASSERT_TRUE(within(20s, [&] { return !ChatPushes().empty(); })) << slurp(root_ / "ravo.err");

  std::vector<std::uint64_t> pushed, listed, stored;
  for (const auto& c : cases) {
    if (c.pushed) pushed.push_back(c.id);
    if (c.listed) listed.push_back(c.id);
    if (c.stored) stored.push_back(c.id);
  }
  const auto notifies = Pushes("/notify");
  std::vector<std::uint64_t> got;
  for (const auto& body : notifies) got.push_back(Ids(body).at(0));
  EXPECT_EQ(got, pushed);
  ASSERT_FALSE(notifies.empty());
  // The first in full: the sender's profile, the texts as the interface reads them.
  EXPECT_EQ(notifies[0],
            R"({"id":1,"notifyType":10,"timestamp":1700000000001,"from":{"id":"u8","ravoId":8,"nickname":"Eight",)"
            R"("remarkName":"","avatarUrl":"","signature":"","sex":0,"isOnline":0},"toRavoId":4294967301,)"
            R"("summary":"a+b%26c","url":"https://x/?a=1&b=2","content":"c","app":{},"isRead":false,)"
            R"("isUserProcessed":false})");
  for (const auto& body : notifies) {
    const auto id = Ids(body).at(0);
    if (id == 6 || id == 9) {
      EXPECT_NE(body.find(R"("app":{"id":1000003,)"), std::string::npos) << body;
    }
    if (id == 8) {
      EXPECT_NE(body.find(R"("app":{},)"), std::string::npos) << body;
    }
    if (id > 4) {
      EXPECT_NE(body.find(R"("from":{},)"), std::string::npos) << body;
    }
  }
  EXPECT_EQ(Ids(Get("/notifications")), listed);
  EXPECT_EQ(StoredIds(NotificationStore()), stored);

  // Answered "no", a notification goes from the list and the store.
  Post("/notification", R"({"id":2,"opt":"no"})");
  std::erase(listed, 2);
  std::erase(stored, 2);
  EXPECT_EQ(Ids(Get("/notifications")), listed);
  EXPECT_EQ(StoredIds(NotificationStore()), stored);
}

// The chat server drops the connection again and again (once between the
// login request and its answer, once refusing new connections for a while)
// while the user sends 200 messages and friends send 50.
TEST_F(ChatEndToEnd, AServerThatDropsAgainAndAgainGetsEveryMessageInOrderAndTheUserEveryOneOnce) {
  constexpr int kSent = 200, kReceived = 50;
  Start(0.01);  // the reconnect wait takes 1 s
  LogInToChat();
  auto text = [](int i) { return fmt::format("m{:03}", i); };
  std::thread user([&] {
    for (int i = 0; i < kSent; ++i) {
      Post("/chatmsg", R"({"toRavoId":7,"content":")" + text(i) + "\"}");
      std::this_thread::sleep_for(50ms);
    }
  });
  std::size_t logins = 1;
  for (int round = 0; round < 8; ++round) {
    // Logged in again since the last drop, then dropped a little later.
    if (!chat_.wait_until([&] {
          return chat_.open_connections() == 1 && chat_.received_of<chat::LoginRequest>().size() > logins - 1;
        }, 30s)) {
      ADD_FAILURE() << "no new login before round " << round;
      break;
    }
    logins = chat_.received_of<chat::LoginRequest>().size() + 1;
    chat_.push(kRavoId, FriendMessage(100 + round * 10, "f" + std::to_string(round)));
    std::this_thread::sleep_for(250ms);
    if (round == 3) chat_.drop_after_next_login();
    if (round == 5) chat_.refuse_connections(true);
    chat_.drop_connections();
    for (int k = 1; k < 6; ++k) chat_.push(kRavoId, FriendMessage(100 + round * 10 + k, "f" + std::to_string(round) + "." + std::to_string(k)));
    if (round == 5) {
      std::this_thread::sleep_for(1500ms);
      chat_.refuse_connections(false);
    }
  }
  user.join();
  for (int k = 0; k < 2; ++k) chat_.push(kRavoId, FriendMessage(200 + k, "last" + std::to_string(k)));

  auto contents = [&] {
    std::vector<std::string> out;
    for (auto& m : chat_.received_of<chat::UserChatMessage>()) out.push_back(m->content());
    return out;
  };
  auto distinct = [&] {
    auto all = contents();
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all.size();
  };
  ASSERT_TRUE(chat_.wait_until([&] { return distinct() == kSent; }, 90s)) << distinct() << slurp(root_ / "ravo.err");
  const fs::path store = UserFolder() / "chat_db.dat";
  ASSERT_TRUE(within(30s, [&] {
    return Query(store, "SELECT count(*) FROM chat_message WHERE sender_ravo_id=4294967301;") ==
           std::vector<std::string>{std::to_string(kSent)};
  }));
  ASSERT_TRUE(within(30s, [&] { return ChatPushes().size() >= static_cast<std::size_t>(kReceived); }));
  EXPECT_GE(chat_.received_of<chat::LoginRequest>().size(), 8u);

  // In order on every connection: what a new login sends again starts at the
  // oldest unacknowledged message and goes up from there.
  int last = -1;
  for (auto& m : chat_.received()) {
    if (std::dynamic_pointer_cast<chat::LoginRequest>(m)) last = -1;
    if (auto sent = std::dynamic_pointer_cast<chat::UserChatMessage>(m)) {
      const int index = std::stoi(sent->content().substr(1));
      EXPECT_GT(index, last) << sent->content();
      last = index;
    }
  }
  // Nothing the server acknowledged came again.
  std::set<std::string> acknowledged;
  for (auto& m : chat_.received()) {
    auto sent = std::dynamic_pointer_cast<chat::UserChatMessage>(m);
    if (!sent) continue;
    EXPECT_FALSE(acknowledged.count(sent->content())) << sent->content() << " was sent again";
    for (auto& a : chat_.acknowledged())
      if (a == m) acknowledged.insert(sent->content());
  }
  // Every row once, with its text.
  EXPECT_EQ(Query(store, "SELECT count(DISTINCT content) FROM chat_message WHERE sender_ravo_id=4294967301;"),
            std::vector<std::string>{std::to_string(kSent)});
  // Each message from a friend reached the interface once.
  std::map<std::string, int> shown;
  rapidjson::Document doc;
  for (auto& body : ChatPushes()) {
    doc.Parse(body.c_str());
    ++shown[doc["content"].GetString()];
  }
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kReceived));
  for (auto& [content, times] : shown) EXPECT_EQ(times, 1) << content;
  EXPECT_FALSE(Get("/version").empty());
}

// A thousand messages back to back from the server: a thousand pushes to the
// interface in the order sent, and a thousand rows.
TEST_F(ChatEndToEnd, AThousandMessagesAtOnceReachTheInterfaceInOrder) {
  Start();
  LogInToChat();
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += ferrow::protobuf::encode(FriendMessage(10 + i, "b" + std::to_string(i)));
  chat_.send_raw(burst);
  ASSERT_TRUE(within(60s, [&] { return ChatPushes().size() >= 1000; })) << ChatPushes().size();
  const auto pushes = ChatPushes();
  ASSERT_EQ(pushes.size(), 1000u);
  rapidjson::Document doc;
  for (int i = 0; i < 1000; ++i) {
    doc.Parse(pushes[static_cast<std::size_t>(i)].c_str());
    ASSERT_EQ(std::string(doc["content"].GetString()), "b" + std::to_string(i));
  }
  EXPECT_TRUE(within(30s, [&] {
    return Query(UserFolder() / "chat_db.dat", "SELECT count(*) FROM chat_message;") == std::vector<std::string>{"1000"};
  }));
}

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"), 0 when absent.
std::uint64_t StatusKiB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  return 0;
}

std::uint64_t FileSize(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Seconds of the flood; RAVO_CHAT_FLOOD_SECONDS sets another length.
int FloodSeconds() {
  const char* set = std::getenv("RAVO_CHAT_FLOOD_SECONDS");
  const int seconds = set ? std::atoi(set) : 0;
  return seconds > 0 ? seconds : 10;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The chat server sends a friend's messages without pause: the client takes
// them at the pace it can store them, keeps its memory and its log within
// bounds, answers its local API all along, stores every message in the
// server's order and pushes to the interface, in order, what it shows.
TEST_F(ChatEndToEnd, AServerFloodingMessagesIsHeldBackAndTheClientStaysWithinBounds) {
  Start();
  LogInToChat();
  const fs::path log = root_ / "home/data/Ravo/userdata/ravo.log";
  const std::uint64_t rssBefore = StatusKiB(pid_, "VmRSS:");
  const std::uint64_t logBefore = FileSize(log);
  const std::uint64_t errBefore = FileSize(root_ / "ravo.err");
  ASSERT_GT(rssBefore, 0u);

  const auto length = std::chrono::seconds(FloodSeconds());
  auto flood = std::async(std::launch::async, [&] { return chat_.flood(kRavoId, kFriend, 1, length); });
  // The local API answers all through the flood.
  int asked = 0;
  while (flood.wait_for(200ms) != std::future_status::ready) {
    ++asked;
    ASSERT_FALSE(Get("/version").empty()) << "no answer during the flood, after " << asked;
  }
  const std::int64_t sent = flood.get();
  ASSERT_GT(sent, 0);
  ASSERT_GT(asked, 0);

  // Every message sent is stored, once, by its id.
  const fs::path store = UserFolder() / "chat_db.dat";
  // What the sockets still held when the flood ended (megabytes on
  // loopback) comes in at the client's pace: on a busy machine, or under the
  // sanitizers, that takes a while, so the wait lasts while the rows grow.
  const auto want = std::vector<std::string>{fmt::format("{}|1|{}", sent, sent)};
  auto rows = [&] { return Query(store, "SELECT count(*),min(id),max(id) FROM chat_message;"); };
  ASSERT_TRUE(test_support::while_growing(30s, 180s, rows, [&](const auto& now) { return now == want; }))
      << rows().at(0) << " of " << sent;
  // The interface gets what it is shown in order, and the newest at last.
  const std::string last = "flood+" + std::to_string(sent);  // as the push encodes it
  EXPECT_TRUE(within(60s, [&] {
    auto pushes = ChatPushes();
    return !pushes.empty() && pushes.back().find('"' + last + '"') != std::string::npos;
  }));
  const auto pushes = ChatPushes();
  rapidjson::Document doc;
  std::int64_t previous = 0;
  for (const auto& body : pushes) {
    doc.Parse(body.c_str());
    const std::string content = doc["content"].GetString();  // "flood+<id>"
    const std::int64_t id = std::stoll(content.substr(content.find('+') + 1));
    ASSERT_GT(id, previous) << content;
    previous = id;
  }

  const std::uint64_t peak = StatusKiB(pid_, "VmHWM:");
  const std::uint64_t logGrowth = FileSize(log) - logBefore;
  const std::uint64_t errGrowth = FileSize(root_ / "ravo.err") - errBefore;
  std::cout << "flood of " << length.count() << " s: " << sent << " messages sent, " << pushes.size()
            << " pushed; resident " << rssBefore << " KiB before, peak " << peak << " KiB; log +" << logGrowth
            << " bytes, standard error +" << errGrowth << " bytes" << std::endl;
  EXPECT_LT(logGrowth, 64u * 1024) << slurp(log).substr(0, 4000);
  EXPECT_LT(errGrowth, 64u * 1024);
  // The sanitizer's quarantine keeps freed memory on purpose.
  if (!kSanitized) {
    EXPECT_LT(peak, rssBefore + 64 * 1024);
  }
  EXPECT_FALSE(Get("/version").empty());
}

// The client core is killed while it saves a growing list of notifications:
// the store keeps the last list saved whole, and after a restart the newest
// of it, the messages that came before, and what the server held meanwhile
// are there.
TEST_F(ChatEndToEnd, AKillWhileSavingNotificationsLeavesAWholeListAndARestartLosesNothing) {
  constexpr std::uint64_t kMany = 400;
  Start();
  LogInToChat();
  chat_.push(kRavoId, FriendMessage(555, "before"));
  ASSERT_TRUE(within(20s, [&] { return ChatPushes().size() == 1; }));
  // Each one stored saves the whole list again: the saves go on long after
  // the last has reached the client's socket.
  for (std::uint64_t id = 1; id <= kMany; ++id) chat_.push(kRavoId, Notification(id, 10));
  const fs::path store = NotificationStore();
  const fs::path journal = store.string() + "-journal";
  ASSERT_TRUE(within(60s, [&] { return StoredIds(store).size() >= 50; }));
  const auto before = StoredIds(store).size();
  bool saving = false;  // a save's journal seen just before the kill
  // A fast machine may have saved them all before a journal is seen: then more come.
  std::uint64_t pushed = kMany;
  auto next_look = std::chrono::steady_clock::now() + 50ms;
  for (auto end = std::chrono::steady_clock::now() + 20s; !saving && std::chrono::steady_clock::now() < end;) {
    if ((saving = fs::exists(journal))) break;
    if (std::chrono::steady_clock::now() >= next_look) {
      next_look = std::chrono::steady_clock::now() + 50ms;
      if (StoredIds(store).size() >= pushed)
        for (int i = 0; i < 100; ++i) chat_.push(kRavoId, Notification(++pushed, 10));
    }
    std::this_thread::sleep_for(200us);
  }
  Kill();
  ASSERT_TRUE(saving) << "no save was seen under way";

  // The list as one save left it (opened as the next start opens it, which
  // rolls back an interrupted save): ids 1..k with nothing missing, k at
  // least what was seen before the kill.
  EXPECT_EQ(Query(store, "PRAGMA integrity_check;", true), std::vector<std::string>{"ok"});
  const auto ids = StoredIds(store);
  ASSERT_GE(ids.size(), before);
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1);
  const std::uint64_t k = ids.size();

  // While the client is down the server holds three more.
  ASSERT_TRUE(chat_.wait_until([&] { return chat_.open_connections() == 0; }, 20s));
  for (std::uint64_t id = 1001; id <= 1003; ++id) chat_.push(kRavoId, Notification(id, 10));
  chat_.push(kRavoId, FriendMessage(777, "held"));
  Start();
  LogInToChat(2);
  std::vector<std::uint64_t> want;
  for (std::uint64_t id = k > 32 ? k - 31 : 1; id <= k; ++id) want.push_back(id);
  for (std::uint64_t id = 1001; id <= 1003; ++id) want.push_back(id);
  ASSERT_TRUE(within(20s, [&] { return Ids(Get("/notifications")) == want; })) << Get("/notifications");
  EXPECT_TRUE(within(20s, [&] { return StoredIds(store) == want; }));
  EXPECT_EQ(Query(store, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  // The message from before the kill is kept; the one held meanwhile arrives once.
  ASSERT_TRUE(within(20s, [&] { return ChatPushes().size() == 2; }));
  EXPECT_NE(ChatPushes()[1].find(R"("content":"held")"), std::string::npos) << ChatPushes()[1];
  EXPECT_TRUE(within(20s, [&] {
    return Query(UserFolder() / "chat_db.dat", "SELECT id,content FROM chat_message ORDER BY id;") ==
           std::vector<std::string>{"555|before", "777|held"};
  }));
}

// The chat routes meet hostile bodies: each is answered, nothing but what a
// well-formed request asks for reaches the chat server or the platform, and
// the client core goes on serving.
TEST_F(ChatEndToEnd, HostileBodiesOnTheChatRoutesAreAnsweredAndSendNothingStray) {
  Start();
  LogInToChat();
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const std::string longText(1 << 20, 'x');
  struct Case {
    const char* route;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/chatmsg", "not json"},
      {"/chatmsg", nested},
      {"/chatmsg", R"({"toRavoId":{"a":[1,2]},"content":"obj"})"},
      {"/chatmsg", R"({"toRavoId":"7\u0000","content":7})"},
      {"/chatmsg", R"({"toRavoId":-1,"content":"neg"})"},
      {"/chatmsg", R"({"toRavoId":184467440737095516150,"content":"huge"})"},
      {"/notification", R"({"id":"x","opt":"yes"})"},
      {"/notification", R"({"id":1,"opt":")" + longText + "\"}"},
      {"/notification", nested},
      {"/befriend", R"({"toRavoId":4294967301,"content":"me"})"},
      {"/befriend", nested},
      {"/remarkname", R"({"toRavoId":7,"content":")" + longText + "\"}"},
      {"/delfriend", R"({"toRavoId":"7"})"},
  };
  const auto platformBefore = api_->requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.substr(0, 60));
    EXPECT_FALSE(Post(c.route, c.body).empty());
    EXPECT_FALSE(Get("/version").empty());
  }
  // A message longer than any chat client takes is not sent; one of the
  // longest taken goes through whole, after all of the above.
  const std::string longest(64u << 10, 'y');
  Post("/chatmsg", R"({"toRavoId":7,"content":")" + longText + "\"}");
  Post("/chatmsg", R"({"toRavoId":7,"content":")" + longest + "\"}");
  ASSERT_TRUE(chat_.wait_until([&] {
    for (auto& m : chat_.received_of<chat::UserChatMessage>())
      if (m->content() == longest) return true;
    return false;
  }, 30s));
  // A body without a usable receiver sends nothing.
  for (auto& m : chat_.received_of<chat::UserChatMessage>()) {
    EXPECT_NE(m->content(), longText);
    EXPECT_NE(m->receiver_ravo_id(), 0u) << m->content().substr(0, 40);
    EXPECT_EQ(m->sender_ravo_id(), kRavoId);
  }
  // Befriending oneself asks the platform nothing; the long remark is sent as one JSON text.
  const auto requests = api_->requests();  // a copy: the reference must outlive the loop
  for (std::size_t i = platformBefore; i < requests.size(); ++i) {
    const auto& r = requests[i];
    // (The chat login's own GET and PUT of the notifications may land in this window.)
    EXPECT_FALSE(r.method == "POST" && r.path == "/Friend/notifications") << r.body.substr(0, 80);
  }
}

// Lines of a text that hold `part`.
std::size_t LinesWith(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Bytes of a store with its write-ahead log.
std::uint64_t StoreBytes(const fs::path& store) { return FileSize(store) + FileSize(store.string() + "-wal"); }

// A crowd of a thousand senders floods the client with 8 MiB messages, far
// larger than any chat client sends: each is refused, with a log line now
// and then rather than one per message; memory stays within bounds, the
// store does not grow, what was stored before stays, the local API answers
// all along, and an ordinary message after the flood arrives as always.
TEST_F(ChatEndToEnd, HugeMessagesFromAThousandSendersAreRefusedAndMemoryAndStoreStayBounded) {
  Start();
  LogInToChat();
  chat_.push(kRavoId, FriendMessage(555, "before"));
  ASSERT_TRUE(within(20s, [&] { return ChatPushes().size() == 1; }));
  const fs::path store = UserFolder() / "chat_db.dat";
  ASSERT_TRUE(within(20s, [&] { return Query(store, "SELECT id FROM chat_message;").size() == 1; }));
  const std::uint64_t rssBefore = StatusKiB(pid_, "VmRSS:");
  const std::uint64_t storeBefore = StoreBytes(store);
  ASSERT_GT(rssBefore, 0u);

  const std::string huge(8u << 20, 'x');
  // The flood lasts its seconds, and longer where the machine takes a
  // second or more per message (the sanitizers, a busy machine), until at
  // least a few dozen messages have gone.
  constexpr std::int64_t kAtLeast = 24;
  const auto length = std::chrono::seconds(FloodSeconds());
  const auto started = std::chrono::steady_clock::now();
  auto flood = std::async(std::launch::async, [&] {
    std::int64_t sent = 0;
    auto frame = [&](std::int64_t i) {
      return ferrow::protobuf::encode(
          fake::chat_message(100000 + static_cast<std::uint64_t>((sent + i) % 1000), kRavoId, 10000 + sent + i, huge));
    };
    for (auto round = length; sent < kAtLeast && std::chrono::steady_clock::now() - started < 120s; round = 2s) {
      const std::int64_t went = chat_.flood_frames(kRavoId, round, frame);
      if (went == 0) break;  // the connection is gone
      sent += went;
    }
    return sent;
  });
  while (flood.wait_for(200ms) != std::future_status::ready) ASSERT_FALSE(Get("/version").empty());
  const std::int64_t sent = flood.get();
  const auto flooded = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ASSERT_GE(sent, kAtLeast);

  chat_.push(kRavoId, FriendMessage(556, "after"));
  ASSERT_TRUE(within(60s, [&] { return ChatPushes().size() == 2; })) << slurp(root_ / "ravo.err").substr(0, 4000);
  EXPECT_NE(ChatPushes()[1].find(R"("content":"after")"), std::string::npos);
  EXPECT_TRUE(within(20s, [&] {
    return Query(store, "SELECT id,content FROM chat_message ORDER BY id;") ==
           std::vector<std::string>{"555|before", "556|after"};
  }));
  const std::uint64_t peak = StatusKiB(pid_, "VmHWM:");
  const std::uint64_t rssAfter = StatusKiB(pid_, "VmRSS:");
  const std::uint64_t storeGrowth = StoreBytes(store) - storeBefore;
  const std::string err = slurp(root_ / "ravo.err");
  const std::size_t lines = LinesWith(err, "refused a chat message");
  std::cout << "8 MiB flood of " << flooded.count() << " s from 1000 senders: " << sent << " messages; resident "
            << rssBefore << " KiB before, " << rssAfter << " KiB after, peak " << peak << " KiB; store +"
            << storeGrowth << " bytes; " << lines << " log lines of refusals" << std::endl;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(flooded.count() / 10 + 3));
  EXPECT_LT(storeGrowth, 1u << 20);
  if (!kSanitized) {
    EXPECT_LT(peak, rssBefore + 160 * 1024);
  }
  EXPECT_EQ(exit_.wait_for(0s), std::future_status::timeout) << "still running";
}

// The user's folder on a small file system that the chat store fills: below
// the free-space floor the client stops storing, with one line, and keeps
// every row it had; the messages still reach the interface. With room again
// it stores again.
TEST_F(ChatEndToEnd, ALowVolumeStopsTheChatStoreWithoutLosingRowsAndRoomAgainResumesIt) {
  if (!test_support::small_volumes_allowed()) GTEST_SKIP() << "unshare -Urm with a tmpfs mount is not allowed here";
  // 48 MiB above the floor, 40 of them taken by a filler: a few MiB of
  // messages bring the free space below it; without the filler it is past
  // the point where storing resumes.
  constexpr std::uint64_t kFloorMiB = 256;
  fs::create_directories(UserFolder());
  Start(kTimeScale, test_support::on_small_volume(UserFolder(), kFloorMiB + 48, 40));
  const fs::path seen = fs::path("/proc") / std::to_string(pid_) / "root" / UserFolder().relative_path();
  ASSERT_TRUE(within(10s, [&] { return fs::exists(seen / "filler"); })) << slurp(root_ / "ravo.err");
  LogInToChat();
  // SQLite follows the /proc link out of the client's mount: it reads a copy.
  auto rows = [&](const char* sql) {
    const fs::path copy = root_ / "copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const char* file : {"chat_db.dat", "chat_db.dat-wal"})
      if (fs::exists(seen / file)) fs::copy_file(seen / file, copy / file);
    return Query(copy / "chat_db.dat", sql, true);
  };

  // 300 messages of 60 KiB: about 18 MiB.
  const std::string text(60u << 10, 'm');
  std::string burst;
  for (int i = 1; i <= 300; ++i) burst += ferrow::protobuf::encode(FriendMessage(i, text));
  burst += ferrow::protobuf::encode(FriendMessage(400, "marker"));
  chat_.send_raw(burst);
  ASSERT_TRUE(within(60s, [&] {
    auto pushes = ChatPushes();
    return !pushes.empty() && pushes.back().find(R"("content":"marker")") != std::string::npos;
  })) << slurp(root_ / "ravo.err").substr(0, 4000);
  std::string err = slurp(root_ / "ravo.err");
  EXPECT_EQ(LinesWith(err, "are no longer stored"), 1u) << err.substr(0, 4000);

  // The rows stored are the first ones, each whole; none went.
  EXPECT_EQ(rows("PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  const auto counted = rows("SELECT count(*),min(id),max(id),min(length(content)) FROM chat_message;");
  ASSERT_EQ(counted.size(), 1u);
  const int stored = std::stoi(counted[0]);
  EXPECT_GT(stored, 10);
  EXPECT_LT(stored, 300);
  EXPECT_EQ(counted[0], fmt::format("{}|1|{}|{}", stored, stored, 60u << 10));

  // Room again: the next message is stored.
  fs::remove(seen / "filler");
  chat_.push(kRavoId, FriendMessage(500, "room again"));
  EXPECT_TRUE(within(30s, [&] { return rows("SELECT content FROM chat_message WHERE id=500;").size() == 1; }))
      << slurp(root_ / "ravo.err").substr(0, 4000);
  err = slurp(root_ / "ravo.err");
  EXPECT_EQ(LinesWith(err, "are stored again"), 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM chat_message WHERE id<=300;"), std::vector<std::string>{std::to_string(stored)});
}

// A notification id that comes again. The notifications' table keeps one row
// per id (a later row with the id replaces the earlier), so the list keeps
// one entry per id as well: a repeat, at the list's end or earlier, in a
// push or in the log-in poll, is shown to the interface ("/notify") but
// neither listed nor stored a second time, and never replaces the entry the
// user has answered. The list and the store agree, also after a restart.
TEST_F(ChatEndToEnd, ARepeatedNotificationIdIsListedAndStoredOnce) {
  auto json = [](std::uint64_t id) {
    return fmt::format(R"({{"id":{0},"fromRavoId":8,"toRavoId":{1},"notifyType":10,"summary":"s","content":"c",)"
                       R"("url":"","timestamp":{2},"appId":0}})",
                       id, kRavoId, 1700000000000 + id);
  };
  // The log-in poll returns 801 twice and 802; later polls return nothing.
  api_->on("GET", "/Friend/notifications",
           std::vector<Reply>{Reply::json(fmt::format(R"({{"resultCode":1,"result":[{},{},{}]}})", json(801), json(802),
                                                      json(801))),
                              Reply::json(R"({"resultCode":1,"result":[]})")});
  Start();
  LogInToChat();
  std::vector<std::uint64_t> listed = {801, 802};
  ASSERT_TRUE(within(20s, [&] { return Ids(Get("/notifications")) == listed; })) << Get("/notifications");
  EXPECT_EQ(StoredIds(NotificationStore()), listed);

  struct Case {
    const char* what;
    std::vector<std::uint64_t> arrive;  // pushed by the server, in order
    std::string answer;                 // then POST "/notification" for the first, when set
    std::vector<std::uint64_t> repeat;  // pushed after the answer
    std::vector<std::uint64_t> added;   // what the list gains
  };
  const std::vector<Case> cases = {
      {"repeat at the end", {901, 901}, "", {}, {901}},
      {"repeat earlier in the list", {902, 903, 902}, "", {}, {902, 903}},
      {"repeat of an id of the log-in poll", {801}, "", {}, {}},
      {"repeat after the user answered", {904, 905}, "yes", {904}, {904, 905}},
  };
  std::size_t notifies = Pushes("/notify").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto id : c.arrive) chat_.push(kRavoId, Notification(id, 10));
    notifies += c.arrive.size();
    ASSERT_TRUE(within(20s, [&] { return Pushes("/notify").size() == notifies; }));
    if (!c.answer.empty()) {
      Post("/notification", fmt::format(R"({{"id":{},"opt":"{}"}})", c.arrive.front(), c.answer));
      for (auto id : c.repeat) chat_.push(kRavoId, Notification(id, 10));
      notifies += c.repeat.size();
      ASSERT_TRUE(within(20s, [&] { return Pushes("/notify").size() == notifies; }));
    }
    listed.insert(listed.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(Ids(Get("/notifications")), listed);
    EXPECT_EQ(StoredIds(NotificationStore()), listed);
  }
  // The answer stands in the store.
  EXPECT_EQ(Query(NotificationStore(), "SELECT is_read FROM notification_message WHERE id=904;"),
            std::vector<std::string>{"1"});

  // A new start lists what was stored: the same list, the answer kept.
  Kill();
  Start();
  LogInToChat(2);
  ASSERT_TRUE(within(20s, [&] { return Ids(Get("/notifications")) == listed; })) << Get("/notifications");
  EXPECT_NE(Get("/notifications").find(R"("id":904,"notifyType":10)"), std::string::npos);
  EXPECT_EQ(StoredIds(NotificationStore()), listed);
  rapidjson::Document doc;
  doc.Parse(Get("/notifications").c_str());
  ASSERT_TRUE(doc.IsArray());
  for (auto& n : doc.GetArray()) EXPECT_EQ(n["isRead"].GetBool(), n["id"].GetUint64() == 904) << n["id"].GetUint64();
}

// A chat connection that stands but no longer serves, three ways: the server
// logs the client out unasked, leaves a log-in unanswered while it answers
// keep-alives, or announces a 16 MiB frame of which 100 bytes come (its
// keep-alive answers then feed the announced body). Each time the client
// leaves the connection with one log line saying why and connects again
// after the wait: the message the user sent meanwhile reaches the server on
// the new connection within the keep-alive time-out and the reconnect wait,
// is filed once, and a message the server sends there reaches the interface.
TEST_F(ChatEndToEnd, AConnectionThatNoLongerServesIsLeftAndTheNextLogInSendsWhatTheUserQueued) {
  constexpr double kScale = 0.01;
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(300001 * kScale));
  const auto reconnect = std::chrono::milliseconds(static_cast<std::int64_t>(100000 * kScale));
  struct Case {
    const char* name;  // also the message's text
    const char* reason;  // in the log line
    std::function<void()> stall;
  };
  const std::vector<Case> cases = {
      {"unasked-logout", "logged the client out unasked",
       [&] {
         chat_.push(kRavoId, chat::LogoutResponse());
         ASSERT_TRUE(chat_.wait_until([&] { return chat_.open_connections() == 0; }, 20s));
       }},
      {"unanswered-login", "no answer to the log-in",
       [&] {
         const auto logins = chat_.received_of<chat::LoginRequest>().size();
         chat_.ignore_logins(true);
         chat_.drop_connections();
         ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(logins + 1, 30s));
       }},
      {"cut-frame", "stayed incomplete",
       [&] { chat_.send_raw(std::string("\x01\x00\x00\x00", 4) + std::string(100, 'x')); }},
  };
  Start(kScale);
  LogInToChat();
  const fs::path store = UserFolder() / "chat_db.dat";
  std::int64_t id = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stall();
    if (HasFatalFailure()) return;
    const auto stalled = std::chrono::steady_clock::now();
    const std::size_t from = chat_.received_count();
    Post("/chatmsg", fmt::format(R"({{"toRavoId":7,"content":"{}"}})", c.name));
    chat_.ignore_logins(false);
    // A log-in after the stall, and the message after it.
    auto sent_again = [&] {
      const auto all = chat_.received();
      bool logged_in = false;
      for (std::size_t i = from; i < all.size(); ++i) {
        logged_in = logged_in || std::dynamic_pointer_cast<chat::LoginRequest>(all[i]) != nullptr;
        auto m = std::dynamic_pointer_cast<chat::UserChatMessage>(all[i]);
        if (logged_in && m && m->content() == c.name) return true;
      }
      return false;
    };
    // The bound leaves a busy machine its slowness beside the two waits.
    ASSERT_TRUE(chat_.wait_until(sent_again, timeout + reconnect + 30s)) << slurp(root_ / "ravo.err");
    std::cout << c.name << ": the message reached the server " << (std::chrono::steady_clock::now() - stalled) / 1ms
              << " ms after the stall began (time-out " << timeout / 1ms << " ms, reconnect wait "
              << reconnect / 1ms << " ms)" << std::endl;
    EXPECT_TRUE(within(20s, [&] {
      return Query(store, fmt::format("SELECT count(*) FROM chat_message WHERE content='{}';", c.name).c_str()) ==
             std::vector<std::string>{"1"};
    }));
    const std::string after = std::string("after-") + c.name;
    chat_.push(kRavoId, FriendMessage(++id, after));
    ASSERT_TRUE(within(20s, [&] {
      const auto pushes = ChatPushes();
      return !pushes.empty() && pushes.back().find('"' + after + '"') != std::string::npos;
    }));
  }
  const std::string err = slurp(root_ / "ravo.err");
  for (const auto& c : cases) EXPECT_EQ(LinesWith(err, c.reason), 1u) << c.reason << "\n" << err;
  EXPECT_EQ(LinesWith(err, "no keep-alive answer"), 0u) << err;
}

// The log-in's poll of the notifications the server did not push answers
// with a long list: the log-in answers, GET "/notifications" lists the newest
// 1,000 (one entry per id, where its first entry stood; one too large to take
// is not listed), and the store holds the same. The hostile list comes near
// the reply's size bound with a few ids repeated; the client core goes on
// serving.
TEST_F(ChatEndToEnd, ALongNotificationListAtLogInListsTheNewestThousandAndTheClientGoesOn) {
  struct Case {
    const char* name;
    std::size_t entries;
    std::uint64_t ids;  // distinct ids among them
    const char* fields;  // beside the id
  };
  const std::vector<Case> cases = {
      {"100,000 notifications", 100000, 100000, R"(,"notifyType":10,"timestamp":1700000000)"},
      {"600,000 of 1,500 ids", 600000, 1500, ""},
  };
  const std::string huge(100u << 10, 's');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entry i names id (i * 7919) % ids + 1; three too large to take, with
    // ids of their own, come near the end.
    std::string list = R"({"resultCode":1,"result":[)";
    std::vector<std::uint64_t> want;
    std::set<std::uint64_t> seen;
    for (std::size_t i = 0; i < c.entries; ++i) {
      const std::uint64_t n = (i * 7919) % c.ids + 1;
      if (i) list += ',';
      list += fmt::format(R"({{"id":{}{}}})", n, c.fields);
      if (seen.insert(n).second) want.push_back(n);
      if (i + 3 >= c.entries) list += fmt::format(R"(,{{"id":{},"summary":"{}"}})", 1000000000 + i, huge);
    }
    list += "]}";
    ASSERT_LT(list.size(), 8u << 20);
    constexpr std::size_t kListed = 1000;  // the list's cap
    if (want.size() > kListed) want.erase(want.begin(), want.end() - kListed);
    api_->on("GET", "/Friend/notifications",
             std::vector<Reply>{Reply::json(list), Reply::json(R"({"resultCode":1,"result":[]})")});
    // At the time scale of a user: the platform's reply gets the transfer
    // time a user's does (a scaled one would measure how loaded the machine
    // is), and the log-in the same patience.
    Start(1.0);
    const auto asked = std::chrono::steady_clock::now();
    const auto login = test_support::http_call(port_, "POST", "/login", kLogInBody,
                                               "Content-Type: application/json\r\n", "127.0.0.1", 120000);
    ASSERT_NE(login.body.find(R"("resultCode":1)"), std::string::npos) << login.body << slurp(root_ / "ravo.err");
    std::cout << c.name << ": the log-in answered in " << (std::chrono::steady_clock::now() - asked) / 1ms << " ms"
              << std::endl;
    EXPECT_EQ(Ids(Get("/notifications")), want) << slurp(root_ / "ravo.err");
    auto stored = want;
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(StoredIds(NotificationStore()), stored);
    EXPECT_FALSE(Get("/version").empty());
    EXPECT_EQ(exit_.wait_for(0s), std::future_status::timeout) << "still running";
    Kill();
    fs::remove_all(UserFolder());
  }
}

}  // namespace
