// links: chat fake_chat fake_platform webapi foundation
// Notification latency with a slow profile service: the chat worker against
// the fake chat server and a fake platform whose "Account/user" answers
// after the delay given (ms), all on loopback.
//
// notify_new_sender: from the server's push of a friend request by a sender
//   not seen before to the kPushNotification event (one profile request).
// message_behind_notification: a friend's message pushed right after such a
//   request: its kChatMessage waits for the request's profile lookup.
// get_notifications: GET "/notifications" (the kGetNotifications call) with
//   32 listed notifications from 32 senders whose profile the service does
//   not give: each call asks for them again, within the listing's budget.
#include "chat/chat_client_worker.h"
#include "tests/fake_chat/fake_chat.h"
#include "webapi/tests/platform_fixture.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMe = 42;
constexpr std::uint64_t kFriend = 7;
constexpr std::uint64_t kUnknownSenders = 1000000;  // senders from here on have no profile

// The worker logged in to the fake chat server, with counters of its events.
class rig {
 public:
  explicit rig(int delayMs) : delay_(delayMs) {
    fake::Options options;
    options.folder = folder_.path() / "api";
    options.keys = webapi_test::test_keys();
    api_ = std::make_unique<fake::FakePlatform>(options);
    // The fixture's deployment at time scale 1: the client's own time-outs and budgets.
    const auto keys = webapi_test::test_keys();
    Trel::deployment::install(Trel::deployment::from_json(fmt::format(
        R"({{"ApiBaseUrl":"{0}/","InfoServiceUrl":"{0}","AccountServiceUrl":"{0}","CaBundle":"{1}","TimeScale":1,)"
        R"("SystemToken":"{2}","RequestCipherKey":"{3}","RequestCipherIv":"{4}"}})",
        api_->base_url(), api_->ca_file().string(), keys.system_token, keys.cipher_key, keys.cipher_iv)));
    ClientRequest::SetCurrentSession(kMe, "tok");
    chat_http_request::set_chat_discovery_base("");
    chat_.set_user("alice", kMe);
    api_->on("POST", "/databox.ashx",
             fake::Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"ip":"127.0.0.1","port":{}}}}})", chat_.port())));
    api_->on("GET", "/Friend/notifications", fake::Reply::json(R"({"resultCode":1,"result":[]})"));
    api_->on("PUT", "/Friend/notifications", fake::Reply::json(R"({"resultCode":1,"result":{}})"));
    api_->on("GET", "/Friend/friends",
             fake::Reply::json(R"({"resultCode":1,"result":[{"ravoId":7,"nick":"Seven","UserId":"u7"}]})"));
    api_->on("GET", "/Account/user", [this](const fake::Request& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
      const auto id = std::stoull(r.param("userid"));
      if (id >= kUnknownSenders) return fake::Reply::json(R"({"resultCode":0,"result":null})");
      return fake::Reply::json(fmt::format(R"({{"resultCode":1,"result":{{"ravoId":{0},"nick":"n{0}"}}}})", id));
    });
    Trel::bus::subscribe<kPushNotification>(
        bus_, [this](std::shared_ptr<chat::PushNotificationMessage>, std::shared_ptr<chat::PersonaInformation>) { bump(notifications_); },
        "bench");
    Trel::bus::subscribe<kChatMessage>(
        bus_, [this](std::shared_ptr<chat::UserChatMessage>, std::shared_ptr<chat::PersonaInformation>) { bump(messages_); },
        "bench");
    chat_client_worker::timing times;
    times.keepalive_interval = std::chrono::hours(1);
    times.keepalive_timeout = std::chrono::hours(2);
    worker_ = std::make_shared<chat_client_worker>(bus_, chat_client_worker::hooks{[] { return 3; }, {}}, times);
    worker_->init();
    worker_->Start({"alice", "0123456789abcdef0123456789abcdef", kMe, (folder_.path() / "userdata").string() + "/"});
    chat_.wait_for<chat::LoginRequest>(1);
    chat_.wait_until([&] { return worker_->is_connected(); }, 20s);
  }
  ~rig() { worker_.reset(); }

  void push(const google::protobuf::Message& m) { chat_.push(kMe, m); }
  // Waits until the counter reaches n.
  void wait(const std::atomic<std::int64_t>& counter, std::int64_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return counter.load() >= n; });
  }
  std::atomic<std::int64_t> notifications_{0}, messages_{0};
  Trel::bus::ravo_bus bus_{2};

 private:
  void bump(std::atomic<std::int64_t>& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  const int delay_;
  test_support::temp_folder folder_;
  std::unique_ptr<fake::FakePlatform> api_;
  fake::ChatServer chat_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<chat_client_worker> worker_;  // last: stopped first
};

chat::PushNotificationMessage request_from(std::uint64_t id, std::uint64_t sender) {
  chat::PushNotificationMessage n;
  n.set_id(id);
  n.set_notify_type(chat::BeFriend_Notification);
  n.set_from_ravo_id(sender);
  n.set_to_ravo_id(kMe);
  n.set_timestamp(1700000000000 + static_cast<std::int64_t>(id));
  n.set_summary("hello");
  return n;
}

void notify_new_sender(benchmark::State& state) {
  rig r(static_cast<int>(state.range(0)));
  std::uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    r.push(request_from(id, 100 + id));  // a sender not seen before
    r.wait(r.notifications_, static_cast<std::int64_t>(id));
  }
}

void message_behind_notification(benchmark::State& state) {
  rig r(static_cast<int>(state.range(0)));
  chat::UserChatMessage m;
  m.set_message_type(chat::ChatNormalMessage);
  m.set_sender_ravo_id(kFriend);
  m.set_receiver_ravo_id(kMe);
  m.set_content("hi");
  std::uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    r.push(request_from(id, 100 + id));
    m.set_id(static_cast<std::int64_t>(id));
    r.push(m);
    r.wait(r.messages_, static_cast<std::int64_t>(id));
  }
  r.wait(r.notifications_, static_cast<std::int64_t>(id));
}

void get_notifications(benchmark::State& state) {
  rig r(static_cast<int>(state.range(0)));
  for (std::uint64_t i = 1; i <= 32; ++i) r.push(request_from(i, kUnknownSenders + i));
  r.wait(r.notifications_, 32);
  std::size_t length = 0;
  for (auto _ : state) length += Trel::bus::call<kGetNotifications>(r.bus_).size();
  benchmark::DoNotOptimize(length);
}

BENCHMARK(notify_new_sender)->Arg(0)->Arg(100)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(message_behind_notification)->Arg(0)->Arg(100)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(get_notifications)->Arg(0)->Arg(100)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
