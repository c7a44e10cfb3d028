// The event push: bus events become POSTs to the fake user-interface
// listener, with the exact routes and bodies, in the order they were raised.

#include "localapi/broadcast_station.h"

#include <gtest/gtest.h>

#include <functional>

#include <fstream>
#include <future>
#include <iterator>

#include "foundation/json.h"
#include "localapi/local_http_server.h"
#include "localapi/tests/bus_recorder.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_folder.h"
#include "foundation/log.h"
#include "tests/fake_ui/fake_ui.h"

namespace {

using testing_fakes::fake_ui;
namespace bus = Trel::bus;

// Apps above 100000 have a record, {"id":<id>}; the others have none.
struct known_app_records : broadcast_station::app_records {
  std::optional<std::string> app_json(unsigned long long id) const override {
    if (id <= 100000) return std::nullopt;
    return "{\"id\":" + std::to_string(id) + "}";
  }
};

broadcast_station::parts known_apps() {
  static const known_app_records records;
  broadcast_station::parts parts;
  parts.apps = &records;
  return parts;
}

struct sender_of : broadcast_station::push_sender {
  explicit sender_of(std::function<void(const std::string&, const std::string&)> f) : send_(std::move(f)) {}
  void send(const std::string& url, const std::string& body) override { send_(url, body); }
  std::function<void(const std::string&, const std::string&)> send_;
};

// A listener that hangs on the first push until released: it records every
// body it gets, in order.
struct hanging_sender : broadcast_station::push_sender {
  void send(const std::string&, const std::string& body) override {
    if (on_send) on_send(body);
    {
      std::lock_guard lock(mutex);
      sent.push_back(body);
      if (sent.size() == 1) first_started.set_value();
    }
    released.wait();
  }
  // Queues "first" and returns once its send hangs.
  void hang_on_first(broadcast_station& station) {
    station.add_listener("http://127.0.0.1:9");
    station.broadcast("/e", "first");
    first_started.get_future().wait();
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::function<void(const std::string&)> on_send;  // set before the first push
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_started;
  std::mutex mutex;
  std::vector<std::string> sent;
};

class BroadcastStationTest : public ::testing::Test {
 protected:
  Trel::bus::ravo_bus bus_{2};
  fake_ui ui_;
  broadcast_station station_{known_apps(), bus_};
};

TEST_F(BroadcastStationTest, EventsReachTheListenerWithTheirRouteAndBody) {
  ASSERT_EQ(station_.add_listener(ui_.address()), "1");
  struct row {
    std::function<void()> raise;
    std::string route;
    std::string body;
  };
  const row rows[] = {
      {[&] { bus::post<kInstallAppFinish>(bus_, 100001ull, std::string("/games/x"), 0); }, "/installAppFinish",
       R"({"app":{"id":100001},"error_code":0,"notifyType":100})"},
      {[&] { bus::post<kAppUpdateFinish>(bus_, 100001ull, std::string("1"), std::string("ok"), nullptr); },
       "/appUpdateFinish", R"({"app":{"id":100001},"resultCode":"1","errorLog":"ok","notifyType":103})"},
      {[&] { bus::post<kUninstallAppFinish>(bus_, 100001ull); }, "/unInstallAppFinish", R"({"app":{"id":100001}})"},
      {[&] { bus::post<kClientUpdateReady>(bus_, std::string("2.0"), std::string("a b&c")); }, "/clientUpdateReady",
       R"({"version":"2.0","whatIsNew":"a+b%26c","isUpdateReady":true})"},
      {[&] { bus::post<kAppStart>(bus_, 100002ull, 5ll); }, "/appStart", R"({"app":{"id":100002}})"},
      {[&] { bus::post<kAppQuit>(bus_, 100002ull); }, "/appQuit", R"({"app":{"id":100002}})"},
      {[&] { bus::post<kAppExitsAbnormally>(bus_, 100002ull, -3); }, "/appExitsAbnormally",
       R"({"exitCode":-3, "app":{"id":100002}})"},
      {[&] { bus::post<kAntiAddiction>(bus_, 100003ull, std::string(R"({"age":2})")); }, "/antiAddiction",
       R"({"app":{"id":100003},"antiAddiction":{"age":2}})"},
      {[&] { bus::post<kAntiAddictionUnhealthyTime>(bus_, 100003ull, std::string(R"({"age":2})")); },
       "/antiAddiction", R"({"app":{"id":100003},"antiAddiction":{"age":2}})"},
      {[&] { bus::post<kCloudArchiveTaskResult>(bus_, 100003ull, std::string("done")); }, "/cloudArchiveTaskResult",
       R"({"app":{"id":100003},"status":"done"})"},
      {[&] { bus::post<kRemoteStorageProgress>(bus_, 100003ull, std::string(R"({"status":3})")); },
       "/remoteStorageTaskProcess", R"({"app":{"id":100003},"task":{"status":3}})"},
      {[&] { bus::post<kRemoteStorageProgress>(bus_, 100003ull, std::string("not json")); },
       "/remoteStorageTaskProcess", R"({"app":{"id":100003},"task":"not json"})"},
      {[&] { bus::post<kCommandLine>(bus_, kRunApp, 100004ull); }, "/cmdline", R"({"app":{"id":100004},"cmd":21})"},
      {[&] { bus::post<kOpenWebGame>(bus_, 100004ull); }, "/openwebgame", R"({"app":{"id":100004}})"},
      {[&] { bus::post<kRelogin>(bus_, std::string("r")); }, "/relogin", "r"},
      {[&] { bus::post<kOpenUri>(bus_, std::string("https://x/?a=\"")); }, "/openuri", "https://x/?a=\""},
      {[&] { bus::post<kNewWindow>(bus_, std::string("w")); }, "/newwindow", "w"},
      {[&] { bus::post<kRefundResponse>(bus_, std::string(R"({"r":1})")); }, "/refundresponse", R"({"r":1})"},
      {[&] { bus::post<kZipFileFinish>(bus_, std::string(R"({"z":1})")); }, "/zipfilefinish", R"({"z":1})"},
      {[&] { bus::post<kAppClassificationChanged>(bus_, std::string("add"), std::string("fav"), 100005ull, 2); },
       "/appclassificationchanged", R"({"tagAction":"add","tag":"fav","insertIndex":2,"app":{"id":100005}})"},
      {[&] { bus::post<kUploadPackage>(bus_, 100005ull); }, "/uploadpackage", R"({"id":100005})"},
      {[&] { bus::post<kInstallLocal>(bus_, 100005ull); }, "/installlocal", R"({"id":100005})"},
      {[&] { bus::post<kCreateUpdateTask>(bus_, 100005ull, 4, std::string("s")); }, "/createupdatetask",
       R"({"app":{"id":100005},"resultCode":4,"s":"s"})"},
      // An error log with a path and quotes stays parsable JSON.
      {[&] { bus::post<kAppUpdateFinish>(bus_, 100001ull, std::string("0"), std::string(R"(C:\x "y")"), nullptr); },
       "/appUpdateFinish", R"({"app":{"id":100001},"resultCode":"0","errorLog":"C:\\x \"y\"","notifyType":103})"},
  };
  for (const auto& r : rows) r.raise();
  ASSERT_TRUE(ui_.wait_for(std::size(rows)));
  auto pushes = ui_.pushes();
  ASSERT_EQ(pushes.size(), std::size(rows));
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    EXPECT_EQ(pushes[i].route, rows[i].route) << i;
    EXPECT_EQ(pushes[i].body, rows[i].body) << i;
    EXPECT_EQ(pushes[i].content_type, "application/json") << i;
  }
  EXPECT_TRUE(Trel::json_document(pushes.back().body).parsed());
}

TEST_F(BroadcastStationTest, EventsWithoutAPushSendNothing) {
  ASSERT_EQ(station_.add_listener(ui_.address()), "1");
  bus::post<kAppStart>(bus_, 100000ull, 0ll);  // no record for ids up to 100000
  bus::post<kAntiAddictionTimeOver>(bus_, 100003ull, std::string("{}"));
  bus::post<kCommandLine>(bus_, kNoCommand, 100004ull);
  station_.broadcast_cmdline(0, 100004);
  station_.broadcast_cmdline(kRunApp, 7);  // unknown app: {} as its part
  bus::post<kAppQuit>(bus_, 100002ull);    // marks the end
  ASSERT_TRUE(ui_.wait_for(2));
  auto pushes = ui_.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].route, "/cmdline");
  EXPECT_EQ(pushes[0].body, R"({"app":{},"cmd":21})");
  EXPECT_EQ(pushes[1].route, "/appQuit");
}

// A part the client core did not wire: its events are not pushed, the
// others still are, and the log names the missing part.
TEST(BroadcastStationParts, AnEventWhosePartIsNotWiredIsNotPushedAndTheLogNamesThePart) {
  test_support::temp_folder folder;
  const auto log = folder / "station.log";
  ASSERT_TRUE(Trel::log::set_file(log));
  Trel::bus::ravo_bus bus(1);
  fake_ui ui;
  broadcast_station station(broadcast_station::parts{}, bus);
  ASSERT_EQ(station.add_listener(ui.address()), "1");
  bus::post<kRecheckAppResult>(bus, std::shared_ptr<DownloadTaskInfo>());
  bus::post<kChatMessage>(bus, std::shared_ptr<chat::UserChatMessage>(), std::shared_ptr<chat::PersonaInformation>());
  bus::post<kAppQuit>(bus, 100002ull);
  bus::post<kRelogin>(bus, std::string("r"));  // marks the end
  ASSERT_TRUE(ui.wait_for(1));
  station.drain();
  auto pushes = ui.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].route, "/relogin");
  Trel::log::close_file();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* line : {"/recheckAppResult not pushed: no download engine is wired",
                           "/chatmsg not pushed: no chat component is wired",
                           "/appQuit not pushed: no games library is wired"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(BroadcastStationTest, ListenersAreServedInByteOrderAndOnceEach) {
  fake_ui second;
  auto a = ui_.address(), b = second.address();
  if (b < a) std::swap(a, b);
  EXPECT_EQ(station_.add_listener(b), "1");
  EXPECT_EQ(station_.add_listener(a), "1");
  EXPECT_EQ(station_.add_listener(a), "1");
  EXPECT_EQ(station_.listener_snapshot(), (std::set<std::string>{a, b}));
  for (int i = 0; i < 20; ++i) station_.broadcast("/n", std::to_string(i));
  ASSERT_TRUE(ui_.wait_for(20));
  ASSERT_TRUE(second.wait_for(20));
  station_.drain();
  for (auto* ui : {&ui_, &second}) {
    auto pushes = ui->pushes();
    ASSERT_EQ(pushes.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(pushes[i].body, std::to_string(i));  // raised order
  }
}

TEST_F(BroadcastStationTest, ADeadListenerDoesNotStopTheOthers) {
  int dead_port;
  {
    fake_ui gone;
    dead_port = gone.port();
  }
  station_.add_listener("http://127.0.0.1:" + std::to_string(dead_port));
  station_.add_listener(ui_.address());
  for (int i = 0; i < 5; ++i) station_.broadcast("/appQuit", std::to_string(i));
  ASSERT_TRUE(ui_.wait_for(5));
  auto pushes = ui_.pushes();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pushes[i].body, std::to_string(i));
}

TEST_F(BroadcastStationTest, AnAddressEndingInASlashGetsADoubleSlash) {
  station_.add_listener(ui_.address() + "/");
  station_.broadcast("/appQuit", "{}");
  ASSERT_TRUE(ui_.wait_for(1));
  EXPECT_EQ(ui_.pushes()[0].route, "//appQuit");
}

TEST_F(BroadcastStationTest, OnlyLoopbackListenerAddressesAreTaken) {
  for (const char* good : {"http://127.0.0.1:6000", "http://localhost:1", "http://[::1]:65535",
                           "http://127.0.0.1:6000/"}) {
    EXPECT_EQ(station_.add_listener(good), "1") << good;
  }
  for (const char* bad : {"http://evil.example:6000", "http://127.0.0.1.evil.example:80", "http://127.0.0.1:0",
                          "http://127.0.0.1:65536", "http://127.0.0.1", "https://127.0.0.1:6000",
                          "http://127.0.0.1:6000@evil.example", "ftp://localhost:21", ""}) {
    EXPECT_EQ(station_.add_listener(bad), "0") << bad;
  }
  EXPECT_EQ(station_.listener_snapshot().size(), 4u);
}

TEST_F(BroadcastStationTest, RemovingAnyAddressAnswersOneAndAsksToQuit) {
  localapi::testing::bus_recorder core(bus_);
  core.listen<kQuit>();
  station_.add_listener(ui_.address());
  EXPECT_EQ(bus::call<kRemoveListener>(bus_, std::string("http://127.0.0.1:1")), "1");
  ASSERT_TRUE(core.wait_for(1));
  EXPECT_EQ(station_.listener_snapshot().size(), 1u);
  EXPECT_EQ(bus::call<kRemoveListener>(bus_, ui_.address()), "1");
  ASSERT_TRUE(core.wait_for(2));
  EXPECT_TRUE(station_.listener_snapshot().empty());
}

TEST(BroadcastStationQueue, NoListenerNoTraffic) {
  Trel::bus::ravo_bus bus(1);
  std::atomic<int> sent{0};
  auto parts = known_apps();
  sender_of sender([&](const std::string&, const std::string&) { ++sent; });
  parts.sender = &sender;
  broadcast_station station(parts, bus);
  station.broadcast("/appQuit", "{}");
  station.drain();
  EXPECT_EQ(sent.load(), 0);
}

// A listener that hangs makes the queue grow; it keeps the newest events and
// the raising thread never waits. The log says when dropping starts and, once
// the listener has caught up, how many went: not a line per event.
// The bodies sent when `count` events of route "/e" with body(i) are raised
// behind a listener that hangs on the first push until they are all raised.
std::vector<std::string> SentBehindAHangingListener(int count, const std::function<std::string(int)>& body) {
  Trel::bus::ravo_bus bus(1);
  hanging_sender sender;
  auto parts = known_apps();
  parts.sender = &sender;
  broadcast_station station(parts, bus);
  sender.hang_on_first(station);
  for (int i = 0; i < count; ++i) station.broadcast("/e", body(i));
  sender.release.set_value();
  station.drain();
  return sender.bodies();
}

TEST(BroadcastStationQueue, AFullQueueDropsTheOldestEvents) {
  test_support::temp_folder folder;
  const auto log = folder / "station.log";
  ASSERT_TRUE(Trel::log::set_file(log));
  constexpr int kDropped = 5000;
  const int more = static_cast<int>(broadcast_station::kMaxQueuedPushes) + kDropped;
  {
    const auto sent = SentBehindAHangingListener(more, [](int i) { return std::to_string(i); });
    ASSERT_EQ(sent.size(), broadcast_station::kMaxQueuedPushes + 1);
    EXPECT_EQ(sent[1], std::to_string(kDropped));
    EXPECT_EQ(sent.back(), std::to_string(more - 1));
  }
  Trel::log::close_file();
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  ASSERT_LE(lines.size(), 3u);  // one more only if the loop above stalled for a whole report interval
  EXPECT_NE(lines.front().find("push queue full"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("caught up: " + std::to_string(kDropped) + " events were dropped"), std::string::npos)
      << lines.back();
}

// Large bodies behind a hanging listener: the queue keeps the newest that fit
// in kMaxQueuedPushBytes, however few that is.
TEST(BroadcastStationQueue, AQueueOfLargeBodiesKeepsTheNewestWithinItsBytes) {
  constexpr std::size_t kBody = 1u << 20;
  constexpr int kEvents = 100;
  const auto sent = SentBehindAHangingListener(kEvents, [](int i) {
    std::string body = std::to_string(i);
    body.resize(kBody, ' ');
    return body;
  });
  // The first was under way; behind it the newest that fit, in order.
  const std::size_t fit = broadcast_station::kMaxQueuedPushBytes / (kBody + 2);
  ASSERT_EQ(sent.size(), 1 + fit);
  for (std::size_t k = 1; k < sent.size(); ++k)
    EXPECT_EQ(std::stoi(sent[k]), kEvents - static_cast<int>(fit) + static_cast<int>(k) - 1);
}

// A stop asked for while a push hangs returns once that push has ended;
// what still waited may go before the stop takes hold, in order, and
// nothing is sent after it returns.
TEST(BroadcastStationQueue, NothingIsSentAfterAStopReturns) {
  Trel::bus::ravo_bus bus(1);
  hanging_sender sender;
  std::atomic<bool> stop_returned{false};
  sender.on_send = [&](const std::string& body) { EXPECT_FALSE(stop_returned.load()) << body; };
  auto parts = known_apps();
  parts.sender = &sender;
  broadcast_station station(parts, bus);
  sender.hang_on_first(station);
  for (int i = 0; i < 10; ++i) station.broadcast("/e", std::to_string(i));
  auto stopped = std::async(std::launch::async, [&] { station.stop(); });
  sender.release.set_value();
  stopped.get();
  stop_returned = true;
  station.broadcast("/e", "after");
  station.drain();
  station.stop();
  const auto sent = sender.bodies();
  ASSERT_FALSE(sent.empty());
  ASSERT_LE(sent.size(), 11u);
  EXPECT_EQ(sent[0], "first");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], std::to_string(i - 1));
}

TEST(BroadcastStationWatchdog, GetsTheListenerAddresses) {
  Trel::bus::ravo_bus bus(1);
  struct watchdog : broadcast_station::listener_watch {
    std::function<std::set<std::string>()> source;
    void watch_listeners(std::function<std::set<std::string>()> addresses) override { source = std::move(addresses); }
  } watch;
  auto parts = known_apps();
  parts.watchdog = &watch;
  broadcast_station station(parts, bus);
  auto& source = watch.source;
  ASSERT_TRUE(source);
  station.add_listener("http://127.0.0.1:7000");
  EXPECT_EQ(source(), (std::set<std::string>{"http://127.0.0.1:7000"}));
}

// The user interface's life cycle through the local API: register, get an
// event, remove, and the client is asked to quit.
TEST(LocalApiListener, RegisterReceiveRemove) {
  Trel::bus::ravo_bus bus(2);
  fake_ui ui;
  broadcast_station station(known_apps(), bus);
  localapi::testing::bus_recorder core(bus);
  core.listen<kQuit>();
  LocalHttpServer api(0, bus);
  ASSERT_TRUE(api.Init());
  std::string body = R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui.port()) + "}";
  EXPECT_EQ(test_support::http_call(api.bound_port(), "POST", "/listener", body).body, "1\n");
  auto remote = test_support::http_call(api.bound_port(), "POST", "/listener",
                                         R"({"url":"http://evil.example","port":80})");
  EXPECT_EQ(remote.body, "0\n");
  EXPECT_EQ(test_support::http_call(api.bound_port(), "POST", "/appquit", R"({"appId":100009})").status, 200);
  ASSERT_TRUE(ui.wait_for(1));
  EXPECT_EQ(ui.pushes()[0].route, "/appQuit");
  EXPECT_EQ(ui.pushes()[0].body, R"({"app":{"id":100009}})");
  body = R"({"listener":"http://127.0.0.1","port":)" + std::to_string(ui.port()) + "}";
  EXPECT_EQ(test_support::http_call(api.bound_port(), "POST", "/dellistener", body).body, "1\n");
  ASSERT_TRUE(core.wait_for(1));
  EXPECT_EQ(core.seen().front(), "kQuit()");
  EXPECT_TRUE(station.listener_snapshot().empty());
}

}  // namespace
