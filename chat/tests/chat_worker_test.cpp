// The chat worker against the fake chat server and the fake platform on
// loopback: login, messages both ways, acknowledgements into the store,
// notifications, reconnection and hostile frames.
#include "chat/chat_client_worker.h"
#include "chat/chat_database.h"
#include "foundation/json.h"
#include "foundation/url.h"
#include "tests/fake_chat/fake_chat.h"
#include "webapi/tests/platform_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <set>

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMe = 42;
constexpr std::uint64_t kFriend = 7;

std::string Frame(std::uint32_t length, const std::string& body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
  return out + body;
}

chat::UserChatMessage FriendMessage(const std::string& text) { return fake::chat_message(kFriend, kMe, 0, text); }

class ChatWorkerTest : public webapi_test::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    chat_.set_user("alice", kMe);
    chat_http_request::set_chat_discovery_base("");
    ClientRequest::SetCurrentSession(kMe, "tok");
    api_->on("POST", "/databox.ashx",
             fake::Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"ip":"127.0.0.1","port":{}}}}})", chat_.port())));
    api_->on("GET", "/Friend/notifications", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
    api_->on("PUT", "/Friend/notifications", fake::Reply::json(R"({"resultCode":1,"result":{}})"));
    api_->on("GET", "/Friend/friends",
             fake::Reply::json(R"({"resultCode":1,"result":[{"ravoId":7,"nick":"Friend \"7\"","UserId":"u7"}]})"));
    api_->on("GET", "/Account/user", [](const fake::Request& r) {
      if (r.param("userid") == "8") return fake::Reply::json(R"({"resultCode":1,"result":{"ravoId":8,"nick":"Eight"}})");
      return fake::Reply::json(R"({"resultCode":0,"result":null})");
    });
    Trel::bus::subscribe<kChatMessage>(
        bus_,
        [this](std::shared_ptr<chat::UserChatMessage> m, std::shared_ptr<chat::PersonaInformation> p) {
          Record(chat_json::user_chat_message_to_json(*m, p));
        },
        "test");
    Trel::bus::subscribe<kPushNotification>(
        bus_,
        [this](std::shared_ptr<chat::PushNotificationMessage> n, std::shared_ptr<chat::PersonaInformation> p) {
          Record("notify " + std::to_string(n->id()) + " " + (p ? p->nickname() : std::string("-")));
        },
        "test");
  }

  void TearDown() override {
    worker_.reset();
    PlatformTest::TearDown();
  }

  void Start(std::chrono::milliseconds keepalive = std::chrono::hours(1),
             std::chrono::milliseconds keepaliveTimeout = std::chrono::hours(2)) {
    chat_client_worker::timing times;
    times.keepalive_timeout = keepaliveTimeout;
    times.reconnect_delay = 4s;  // 200 ms under the tests' time scale
    times.keepalive_interval = keepalive;
    worker_ = std::make_shared<chat_client_worker>(bus_, chat_client_worker::hooks{[] { return 3; }, {}}, times);
    worker_->init();
    worker_->Start({"alice", "0123456789abcdef0123456789abcdef", kMe, dataFolder_});
  }

  void Record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Generous: on a busy disk the thousand saves of the notification flood take tens of seconds.
  bool WaitEvents(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return events_.size() >= n; });
  }
  std::list<std::shared_ptr<chat::UserChatMessage>> Stored(std::uint64_t friendId) {
    chat_database store(dataFolder_, kMe);
    std::list<std::shared_ptr<chat::UserChatMessage>> out;
    store.load_conversation(out, friendId);
    return out;
  }
  bool LoggedIn() { return chat_.wait_for<chat::LoginRequest>(1) && worker_->is_connected(); }

  fake::ChatServer chat_;
  std::string dataFolder_ = (folder_ / "userdata").string() + "/";
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  Trel::bus::ravo_bus bus_{1};
  std::shared_ptr<chat_client_worker> worker_;  // last: stopped first
};

TEST_F(ChatWorkerTest, LogsInAndCarriesMessagesBothWaysIntoTheStore) {
  Start();
  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(1));
  auto login = chat_.received_of<chat::LoginRequest>().front();
  EXPECT_EQ(login->passport(), "alice");
  EXPECT_EQ(login->password(), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(login->host_name().empty());
  EXPECT_EQ(login->region(), chat::TaiwanClient);
  // The friend list is fetched after the login.
  ASSERT_TRUE(api_->wait_for_requests(1));
  ASSERT_TRUE(chat_.wait_until([&] {
    for (auto& r : api_->requests())
      if (r.method == "GET" && r.path == "/Friend/friends") return true;
    return false;
  }, 10s));

  chat_.push(kMe, FriendMessage("hi & bye"));
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(Events()[0],
            R"({"id":0,"fromClient":0,"sequence":0,"messageType":1,"from":{"id":"u7","ravoId":7,"nickname":"Friend \"7\"",)"
            R"("remarkName":"","avatarUrl":"","signature":"","sex":0,"isOnline":0},"to":42,"content":"hi+%26+bye",)"
            R"("timestamp":1700000000})");

  Trel::bus::post<kSendChatMessage>(bus_, kFriend, std::string("hello"));
  ASSERT_TRUE(chat_.wait_for<chat::UserChatMessage>(1));
  auto sent = chat_.received_of<chat::UserChatMessage>().front();
  EXPECT_EQ(sent->content(), "hello");
  EXPECT_EQ(sent->receiver_ravo_id(), kFriend);
  EXPECT_EQ(sent->sender_ravo_id(), kMe);
  // The server's acknowledgement gives the stored row its id.
  ASSERT_TRUE(chat_.wait_until([&] { return Stored(kFriend).size() == 2; }, 10s)) << Stored(kFriend).size();
  EXPECT_EQ(Stored(kFriend).back()->id(), 1000);
  EXPECT_EQ(Stored(kFriend).back()->content(), "hello");
}

TEST_F(ChatWorkerTest, AMessageFromAnUnknownSenderIsStoredAndPushedWithAnEmptySender) {
  Start();
  ASSERT_TRUE(LoggedIn());
  auto m = FriendMessage("who");
  m.set_sender_ravo_id(99);
  m.set_id(5);
  chat_.push(kMe, m);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_NE(Events()[0].find(R"("from":{})"), std::string::npos);
  EXPECT_EQ(Stored(99).size(), 1u);
}

TEST_F(ChatWorkerTest, ReconnectsAfterADropAndSendsWhatWasTypedMeanwhileOnceInOrder) {
  Start();
  ASSERT_TRUE(LoggedIn());
  Trel::bus::post<kSendChatMessage>(bus_, kFriend, std::string("before"));
  ASSERT_TRUE(chat_.wait_for<chat::UserChatMessage>(1));
  ASSERT_TRUE(chat_.wait_until([&] { return Stored(kFriend).size() == 1; }, 10s));

  chat_.refuse_connections(true);
  chat_.drop_connections();
  ASSERT_TRUE(chat_.wait_until([&] { return !worker_->is_connected(); }, 10s));
  for (const char* text : {"down 1", "down 2", "down 3"})
    Trel::bus::post<kSendChatMessage>(bus_, kFriend, std::string(text));
  // Refused for a while: attempts go on after each wait.
  const auto attempts = chat_.connection_count();
  ASSERT_TRUE(chat_.wait_until([&] { return chat_.connection_count() >= attempts + 2; }, 10s));
  chat_.refuse_connections(false);
  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(2));
  ASSERT_TRUE(chat_.wait_for<chat::UserChatMessage>(4));
  ASSERT_TRUE(chat_.wait_until([&] { return Stored(kFriend).size() == 4; }, 10s));
  std::vector<std::string> texts;
  for (auto& m : chat_.received_of<chat::UserChatMessage>()) texts.push_back(m->content());
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "down 1", "down 2", "down 3"}));
}

TEST_F(ChatWorkerTest, AConnectionLostBetweenLoginAndAnswerLogsInAgain) {
  chat_.drop_after_next_login();
  Start();
  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(2));
  ASSERT_TRUE(chat_.wait_until([&] { return worker_->is_connected(); }, 10s));
}

TEST_F(ChatWorkerTest, TheProcesssWorkerPostsWhenItsConnectionStandsAndWhenItCloses) {
  Trel::bus::subscribe<kChatConnectionChanged>(bus_, [this](bool up) { Record(up ? "up" : "down"); }, "test");
  Trel::bus::subscribe<kChatSocketClosed>(
      bus_, [this](bool flag) { Record(flag ? "closed true" : "closed false"); }, "test");
  chat_client_worker::timing times;
  times.keepalive_interval = std::chrono::hours(1);
  times.keepalive_timeout = std::chrono::hours(2);
  worker_ = chat_client_worker::make_for_bus(bus_, chat_client_worker::hooks{[] { return 3; }, {}}, times);
  worker_->Start({"alice", "0123456789abcdef0123456789abcdef", kMe, dataFolder_});
  ASSERT_TRUE(LoggedIn());
  ASSERT_TRUE(WaitEvents(1));
  chat_.drop_connections();
  ASSERT_TRUE(WaitEvents(3));
  const auto events = Events();
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"up", "down", "closed false"}));
}

// Frames a hostile or broken server may send.
struct BrokenFrame {
  const char* name;
  std::string bytes;
  bool closes;
};

TEST_F(ChatWorkerTest, BrokenFramesAreSkippedOrCloseTheConnectionAndTheClientGoesOn) {
  const std::vector<BrokenFrame> cases = {
      {"garbage body", Frame(12, std::string(12, '\x55')), false},
      {"unknown type", Frame(18, std::string("\0\0\0\x06nope.X\0", 11) + std::string(7, '\0')), false},
      {"zero length", Frame(0, ""), true},
      {"negative length", Frame(0x80000010u, std::string(16, 'a')), true},
      {"above the bound", Frame((16u << 20) + 1, "x"), true},
  };
  Start();
  ASSERT_TRUE(LoggedIn());
  std::size_t logins = 1;
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat_.send_raw(c.bytes);
    if (c.closes) {
      ++logins;
      ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(logins));
      ASSERT_TRUE(chat_.wait_until([&] { return worker_->is_connected() && chat_.open_connections() == 1; }, 10s));
    }
    // The next good message still arrives.
    chat_.push(kMe, FriendMessage(c.name));
    ASSERT_TRUE(WaitEvents(++expected));
    EXPECT_NE(Events().back().find(Trel::url_encode(c.name)), std::string::npos);
  }
}

TEST_F(ChatWorkerTest, AThousandMessagesAtOnceArriveInOrder) {
  Start();
  ASSERT_TRUE(LoggedIn());
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    auto m = FriendMessage("m" + std::to_string(i));
    m.set_id(10 + i);
    burst += ferrow::protobuf::encode(m);
  }
  chat_.send_raw(burst);
  ASSERT_TRUE(WaitEvents(1000));
  auto events = Events();
  for (int i = 0; i < 1000; ++i)
    ASSERT_NE(events[i].find("\"content\":\"m" + std::to_string(i) + "\""), std::string::npos) << i;
  ASSERT_TRUE(chat_.wait_until([&] { return Stored(kFriend).size() == 1000; }, 20s));
}

// Which notifications are kept in the list and the store, and which are posted.
TEST_F(ChatWorkerTest, NotificationsAreStoredAndPostedByType) {
  struct Case {
    std::uint64_t id;
    int type;
    std::uint64_t appId;
    bool posted;
    bool listed;
  };
  const std::vector<Case> cases = {
      {1, 10, 0, true, true},  {2, 11, 0, true, true},   {3, 12, 0, true, false}, {4, 13, 0, true, true},
      {5, 30, 0, false, false}, {6, 30, 77, true, false}, {7, 50, 77, true, true}, {8, 61, 0, true, false},
      {9, 70, 0, true, true},  {9, 70, 0, true, false},  // the same id again: posted, not listed twice
  };
  Start();
  ASSERT_TRUE(LoggedIn());
  std::size_t posted = 0;
  for (const auto& c : cases) {
    chat::PushNotificationMessage n;
    n.set_id(c.id);
    n.set_notify_type(static_cast<chat::NotificationType>(c.type));
    n.set_app_id(c.appId);
    n.set_from_ravo_id(8);
    n.set_timestamp(static_cast<std::int64_t>(c.id));
    n.set_summary("a%20b%26c");
    chat_.push(kMe, n);
    if (c.posted) ++posted;
  }
  // A last marker orders the wait: everything before it was handled.
  ASSERT_TRUE(WaitEvents(posted));
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.posted) want.push_back("notify " + std::to_string(c.id) + " " + (c.type <= 13 ? "Eight" : "-"));
  EXPECT_EQ(Events(), want);

  rapidjson::Document list;
  ASSERT_EQ(Trel::json::parse(list, Trel::bus::call<kGetNotifications>(bus_)), Trel::json::parse_error{});
  std::vector<std::uint64_t> ids;
  for (auto& n : list.GetArray()) ids.push_back(n["id"].GetUint64());
  // Type 30 needs its app in the library to be shown; none is here.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4, 7, 9}));
  EXPECT_STREQ(list[0]["summary"].GetString(), "a+b%26c");
  EXPECT_STREQ(list[0]["from"]["nickname"].GetString(), "Eight");

  // "no" removes the entry from the list and the store.
  ASSERT_EQ(Trel::json::parse(list, Trel::bus::call<kHandleNotification>(bus_, 2ULL, std::string("no"))),
            Trel::json::parse_error{});
  EXPECT_EQ(list.Size(), 4u);
  notifications_database store(dataFolder_, kMe);
  notifications_database::list stored;
  store.load_latest(stored);
  EXPECT_EQ(stored.size(), 5u);  // 1, 4, 6, 7, 9
}

// A server sending notifications without pause: the list, and with it the
// store, keeps the newest, in order, and each is still posted.
TEST_F(ChatWorkerTest, AFloodOfNotificationsKeepsTheNewestListedAndStored) {
  constexpr std::uint64_t kSent = chat_client_worker::kMaxNotifications + 20;
  Start();
  ASSERT_TRUE(LoggedIn());
  std::string burst;
  for (std::uint64_t id = 1; id <= kSent; ++id) {
    chat::PushNotificationMessage n;
    n.set_id(id);
    n.set_notify_type(static_cast<chat::NotificationType>(70));
    n.set_timestamp(static_cast<std::int64_t>(id));
    burst += ferrow::protobuf::encode(n);
  }
  chat_.send_raw(burst);
  ASSERT_TRUE(WaitEvents(kSent));
  EXPECT_EQ(Events().back(), "notify " + std::to_string(kSent) + " -");

  rapidjson::Document list;
  ASSERT_EQ(Trel::json::parse(list, Trel::bus::call<kGetNotifications>(bus_)), Trel::json::parse_error{});
  std::vector<std::uint64_t> ids, want;
  for (auto& n : list.GetArray()) ids.push_back(n["id"].GetUint64());
  for (std::uint64_t id = kSent - chat_client_worker::kMaxNotifications + 1; id <= kSent; ++id) want.push_back(id);
  EXPECT_EQ(ids, want);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dataFolder_ + "42/notifications.dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), min(id) FROM notification_message;", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(static_cast<std::size_t>(sqlite3_column_int64(count, 0)), chat_client_worker::kMaxNotifications);
  EXPECT_EQ(static_cast<std::uint64_t>(sqlite3_column_int64(count, 1)), want.front());
  sqlite3_finalize(count);
  sqlite3_close(db);
}

// Listing the notifications asks for each unknown sender once, and stops
// asking once a lookup has taken its time budget: the rest go out without a
// sender instead of holding the local API for a request each.
TEST_F(ChatWorkerTest, ListingNotificationsAsksForEachSenderOnceAndNotPastItsBudget) {
  api_->on("GET", "/Account/user", [](const fake::Request& r) {
    if (r.param("userid") == "8") return fake::Reply::json(R"({"resultCode":1,"result":{"ravoId":8,"nick":"Eight"}})");
    return fake::Reply::stall(5s);  // a profile service that hangs
  });
  Start();
  ASSERT_TRUE(LoggedIn());
  const std::uint64_t senders[] = {8, 8, 100, 101, 8, 102};
  std::uint64_t id = 0;
  for (std::uint64_t from : senders) {
    chat::PushNotificationMessage n;
    n.set_id(++id);
    n.set_notify_type(static_cast<chat::NotificationType>(70));  // kept, no profile asked for on arrival
    n.set_from_ravo_id(from);
    n.set_timestamp(static_cast<std::int64_t>(id));
    chat_.push(kMe, n);
  }
  ASSERT_TRUE(WaitEvents(6));
  rapidjson::Document list;
  ASSERT_EQ(Trel::json::parse(list, Trel::bus::call<kGetNotifications>(bus_)), Trel::json::parse_error{});
  ASSERT_EQ(list.Size(), 6u);
  std::vector<std::string> names;
  for (auto& n : list.GetArray())
    names.push_back(n["from"].HasMember("nickname") ? n["from"]["nickname"].GetString() : "-");
  EXPECT_EQ(names, (std::vector<std::string>{"Eight", "Eight", "-", "-", "Eight", "-"}));
  std::map<std::string, int> asked;
  for (auto& r : api_->requests())
    if (r.path == "/Account/user") ++asked[r.param("userid")];
  EXPECT_EQ(asked["8"], 1);
  // 100 hangs: one lookup (its three attempts at most; a slow machine may
  // spend the budget before it gets there), and nobody after it.
  EXPECT_LE(asked["100"], 3);
  EXPECT_EQ(asked.count("101") + asked.count("102"), 0u);
}

TEST_F(ChatWorkerTest, FriendRequestsAnswerWithTheResultName) {
  struct Case {
    const char* reply;
    std::uint64_t to;
    const char* name;
  };
  const std::vector<Case> cases = {
      {R"({"resultCode":1,"result":{}})", 8, "\"request_succeed\""},
      {R"({"resultCode":2,"result":null})", 8, "\"he_is_your_friend\""},
      {R"({"resultCode":4,"result":null})", 8, "\"request_succeed\""},
      {R"({"resultCode":7,"result":null})", 8, "\"request_failed\""},
      {"not json", 8, "\"request_failed\""},
      {R"({"resultCode":1,"result":{}})", kMe, "\"befriend_myself\""},
      {R"({"resultCode":1,"result":{}})", 0, "\"request_failed\""},  // no receiver: nothing asked
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    api_->on("POST", "/Friend/notifications", fake::Reply::json(c.reply));
    EXPECT_EQ(Trel::bus::call<kBefriend>(bus_, c.to, std::string("hi \"there\" \\")), c.name);
  }
  // The text reaches the platform as valid JSON with the text intact; only
  // the five requests with another receiver reach it.
  int posted = 0;
  for (auto& r : api_->requests()) {
    if (r.method != "POST" || r.path != "/Friend/notifications") continue;
    ++posted;
    EXPECT_NE(r.body.find("hi"), std::string::npos);
    EXPECT_EQ(r.body.find(R"("toRavoId":0,)"), std::string::npos);
  }
  EXPECT_EQ(posted, 5);
}

// The keep-alive's poll brings a long list with repeated ids: each entry is
// posted as a pushed one would be, in order, and the list and the store keep
// the newest kMaxNotifications ids, each once where it first stood.
TEST_F(ChatWorkerTest, ALongPollIsPostedWholeAndListsAndStoresTheNewestOnce) {
  constexpr std::uint64_t kEntries = 1500, kIds = 1200;
  std::string list = R"({"resultCode":1,"result":[)";
  std::vector<std::uint64_t> posted, want;
  std::set<std::uint64_t> seen;
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    const std::uint64_t id = (i * 7) % kIds + 1;
    list += fmt::format(R"({}{{"id":{},"fromRavoId":8,"notifyType":10,"timestamp":{}}})", i ? "," : "", id, i);
    posted.push_back(id);
    if (seen.insert(id).second) want.push_back(id);
  }
  list += "]}";
  want.erase(want.begin(), want.end() - chat_client_worker::kMaxNotifications);
  // The log-in's poll finds nothing; the first tick's finds the list.
  api_->on("GET", "/Friend/notifications",
           std::vector<fake::Reply>{fake::Reply::json(R"({"resultCode":1,"result":[]})"), fake::Reply::json(list),
                                    fake::Reply::json(R"({"resultCode":1,"result":[]})")});
  Start(20ms * 20);  // ticks 20 ms apart under the time scale
  ASSERT_TRUE(WaitEvents(kEntries));
  std::vector<std::string> events;
  for (auto id : posted) events.push_back("notify " + std::to_string(id) + " Eight");
  EXPECT_EQ(Events(), events);

  rapidjson::Document listed;
  ASSERT_EQ(Trel::json::parse(listed, Trel::bus::call<kGetNotifications>(bus_)), Trel::json::parse_error{});
  std::vector<std::uint64_t> ids;
  for (auto& n : listed.GetArray()) ids.push_back(n["id"].GetUint64());
  EXPECT_EQ(ids, want);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dataFolder_ + "42/notifications.dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM notification_message ORDER BY id;", -1, &rows, nullptr), SQLITE_OK);
  std::vector<std::uint64_t> stored;
  while (sqlite3_step(rows) == SQLITE_ROW) stored.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(rows, 0)));
  sqlite3_finalize(rows);
  sqlite3_close(db);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want);
}

TEST_F(ChatWorkerTest, KeepAlivesCountUpAndTheFirstTickPollsNotifications) {
  Start(20ms * 20);  // 20 ms apart under the time scale
  ASSERT_TRUE(chat_.wait_for<chat::KeepaliveRequest>(3));
  auto ticks = chat_.received_of<chat::KeepaliveRequest>();
  // A tick while the connection was not up yet is dropped, not delayed.
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i]->sequence(), ticks[i - 1]->sequence() + 1);
  // The first tick polled the notifications the server did not push.
  bool polled = false;
  for (auto& r : api_->requests()) polled = polled || (r.method == "GET" && r.path == "/Friend/notifications");
  EXPECT_TRUE(polled);
}

TEST_F(ChatWorkerTest, WhatArrivedAndWhatTheServerHeldIsThereAfterARestart) {
  Start();
  ASSERT_TRUE(LoggedIn());
  chat::PushNotificationMessage request;
  request.set_id(4294967296ULL + 1);  // above 2^32
  request.set_notify_type(chat::BeFriend_Notification);
  request.set_from_ravo_id(8);
  request.set_timestamp(1700000000123);
  request.set_summary("let%27s%20play");
  chat_.push(kMe, request);
  chat_.push(kMe, FriendMessage("online"));
  ASSERT_TRUE(WaitEvents(2));

  worker_.reset();  // the client core ends
  // The bus keeps the gone worker's handlers: they answer without it.
  EXPECT_EQ(Trel::bus::call<kGetNotifications>(bus_), "[]");
  ASSERT_TRUE(chat_.wait_until([&] { return chat_.open_connections() == 0; }, 10s));
  auto held = FriendMessage("held");
  held.set_id(77);
  chat_.push(kMe, held);  // held by the server for the next login

  Start();
  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(2));
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_NE(Events()[2].find("\"content\":\"held\""), std::string::npos);
  ASSERT_TRUE(chat_.wait_until([&] { return Stored(kFriend).size() == 2; }, 10s)) << Stored(kFriend).size();

  rapidjson::Document list;
  ASSERT_EQ(Trel::json::parse(list, Trel::bus::call<kGetNotifications>(bus_)), Trel::json::parse_error{});
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(list[0]["id"].GetUint64(), 4294967296ULL + 1);
  EXPECT_EQ(list[0]["timestamp"].GetInt64(), 1700000000123);
  EXPECT_STREQ(list[0]["summary"].GetString(), "let%27s+play");
  // Nothing was pushed twice.
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(ChatWorkerTest, AServerThatStopsAnsweringKeepAlivesIsLeftAndConnectedAgain) {
  std::atomic<int> timeouts{0};
  Trel::bus::subscribe<kChatKeepaliveTimeout>(bus_, [&](int) { ++timeouts; }, "test");
  chat_.ignore_keepalives(true);
  Start(/*keepalive=*/400ms, /*keepaliveTimeout=*/2s);  // 20 ms and 100 ms under the time scale
  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(2));
  EXPECT_GE(timeouts.load(), 1);
  // Answered again: the ticks go on over a standing connection.
  chat_.ignore_keepalives(false);
  ASSERT_TRUE(chat_.wait_for<chat::KeepaliveRequest>(chat_.received_of<chat::KeepaliveRequest>().size() + 10));
  EXPECT_TRUE(chat_.wait_until([&] { return worker_->is_connected(); }, 10s));
}

// A connection that stands but no longer serves: the server logs the client
// out unasked, leaves the log-in unanswered, or cuts a frame short while its
// keep-alive answers feed the announced body. The connection is left (at
// once, or after the keep-alive time-out) and made again after the wait; the
// next log-in sends what the user typed meanwhile, its acknowledgement files
// it once, and the server's messages reach the user again.
TEST_F(ChatWorkerTest, AConnectionThatNoLongerServesIsLeftAndTheNextLogInSendsWhatWaits) {
  struct Case {
    const char* name;
    bool loginAnswered;
    std::function<void(fake::ChatServer&)> stall;  // after the first log-in request
  };
  const std::vector<Case> cases = {
      {"an unasked log-out", true,
       [](fake::ChatServer& s) {
         s.push(kMe, chat::LogoutResponse());
         // Left at once: what the user types now waits for the next log-in.
         ASSERT_TRUE(s.wait_until([&] { return s.open_connections() == 0; }, 20s));
       }},
      {"a log-in left unanswered", false, [](fake::ChatServer&) {}},
      {"a frame cut short", true, [](fake::ChatServer& s) { s.send_raw(Frame(16u << 20, std::string(100, 'x'))); }},
  };
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::ChatServer server;
    server.set_user("alice", kMe);
    server.ignore_logins(!c.loginAnswered);
    api_->on("POST", "/databox.ashx",
             fake::Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"ip":"127.0.0.1","port":{}}}}})", server.port())));
    worker_.reset();
    // A store of its own: each server numbers its acknowledgements from the same id.
    dataFolder_ = (folder_ / ("userdata " + std::to_string(events))).string() + "/";
    Start(/*keepalive=*/4s, /*keepaliveTimeout=*/20s);  // 200 ms and 1 s under the time scale
    ASSERT_TRUE(server.wait_for<chat::LoginRequest>(1));
    if (c.loginAnswered) {
      ASSERT_TRUE(server.wait_until([&] { return worker_->is_connected(); }, 20s));
    }
    c.stall(server);
    if (HasFatalFailure()) return;
    const std::string text = std::string("typed at ") + c.name;
    Trel::bus::post<kSendChatMessage>(bus_, kFriend, text);
    server.ignore_logins(false);
    ASSERT_TRUE(server.wait_for<chat::LoginRequest>(2));
    // Acknowledged on the new connection, and stored once.
    ASSERT_TRUE(server.wait_until([&] {
      for (auto& m : server.acknowledged())
        if (std::static_pointer_cast<chat::UserChatMessage>(m)->content() == text) return true;
      return false;
    }, 20s));
    ASSERT_TRUE(server.wait_until([&] {
      std::size_t rows = 0;
      for (auto& m : Stored(kFriend)) rows += m->content() == text ? 1 : 0;
      return rows == 1;
    }, 20s));
    server.push(kMe, FriendMessage(std::string("after ") + c.name));
    ASSERT_TRUE(WaitEvents(++events));
    EXPECT_NE(Events().back().find(Trel::url_encode(std::string("after ") + c.name)), std::string::npos);
  }
}

// A server that answers no keep-alive but keeps sending is behind, not gone:
// the connection stays while bytes come (the timeouts are still announced),
// and is left once the server falls silent.
TEST_F(ChatWorkerTest, AConnectionThatKeepsDeliveringIsKeptWithoutKeepAliveAnswers) {
  std::atomic<int> timeouts{0};
  Trel::bus::subscribe<kChatKeepaliveTimeout>(bus_, [&](int) { ++timeouts; }, "test");
  // 100 ms and 1.5 s under the time scale: long enough that a busy machine
  // reads the pushes in time.
  Start(/*keepalive=*/2s, /*keepaliveTimeout=*/30s);
  ASSERT_TRUE(LoggedIn());
  chat_.ignore_keepalives(true);
  const auto until = std::chrono::steady_clock::now() + 4500ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    chat_.push(kMe, FriendMessage("busy " + std::to_string(i)));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(timeouts.load(), 2) << "unanswered keep-alives are announced";
  EXPECT_EQ(chat_.received_of<chat::LoginRequest>().size(), 1u) << "kept while the server delivered";
  // Silent now: left and connected again.
  ASSERT_TRUE(chat_.wait_for<chat::LoginRequest>(2));
}

}  // namespace
