// The connection's life against the fake chat server on loopback: what ends
// a connection and when the next one comes (at once after a connect(), only
// after the reconnect delay otherwise), a stop that closes a standing
// connection with its slots, and frames that go out whole and in order.
#include "chat/frame_codec.h"
#include "chat/tcp_client.h"
#include "tests/fake_chat/fake_chat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the slots as "up", "failed" and "lost", in order.
class probe_client : public ferrow::tcp_client {
 public:
  explicit probe_client(int port) : tcp_client(times()), port_(port) {
    dispatcher.register_handler<chat::UserChatMessageResopnse>([](const auto&) {});
  }
  ~probe_client() override { shutdown(); }

  void init() override {}
  void keepalive() override {}
  void on_disconnected() override { record("lost"); }
  void on_connect_result(bool connected) override { record(connected ? "up" : "failed"); }
  std::pair<std::string, int> get_server_address() override { return {"127.0.0.1", port_}; }

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // A reconnect that waited its delay would outlast every bounded wait here.
  static timing times() {
    timing t;
    t.reconnect_delay = std::chrono::hours(10);
    t.keepalive_interval = std::chrono::hours(10);
    return t;
  }
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  const int port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST(TcpClient, WhatEndsAConnectionAndWhenTheNextComes) {
  struct row {
    const char* name;
    std::function<void(probe_client&, fake::ChatServer&)> end;
    bool reconnects_alone;  // without a connect(): only after the reconnect delay
  };
  const row rows[] = {
      {"close", [](probe_client& c, fake::ChatServer&) { c.close(); }, false},
      {"an error", [](probe_client& c, fake::ChatServer&) { c.handle_error("test"); }, false},
      {"the server's close", [](probe_client&, fake::ChatServer& s) { s.drop_connections(); }, false},
      {"a second connect", [](probe_client& c, fake::ChatServer&) { c.connect(); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake::ChatServer server;
    auto client = std::make_shared<probe_client>(server.port());
    client->connect();
    ASSERT_TRUE(client->wait_for(1));
    ASSERT_TRUE(server.wait_until([&] { return server.open_connections() == 1; }, 20s));
    r.end(*client, server);
    ASSERT_TRUE(client->wait_for(2));
    if (!r.reconnects_alone) {
      EXPECT_FALSE(client->is_connected());
      EXPECT_FALSE(client->send("x"));
      client->connect();  // ends the wait, or the closed state, at once
    }
    ASSERT_TRUE(client->wait_for(3));
    EXPECT_EQ(client->events(), (std::vector<std::string>{"up", "lost", "up"}));
    EXPECT_TRUE(server.wait_until([&] { return server.connection_count() == 2; }, 20s));
  }
}

TEST(TcpClient, AStopClosesTheStandingConnectionWithItsSlotsAndTakesNoMoreFrames) {
  fake::ChatServer server;
  auto client = std::make_shared<probe_client>(server.port());
  client->connect();
  ASSERT_TRUE(client->wait_for(1));
  ASSERT_TRUE(server.wait_until([&] { return server.open_connections() == 1; }, 20s));
  client->shutdown();
  EXPECT_EQ(client->events(), (std::vector<std::string>{"up", "lost"}));
  EXPECT_FALSE(client->is_connected());
  EXPECT_FALSE(client->send("x"));
  EXPECT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }, 20s));
  client->connect();  // refused: nothing runs after the stop
  client->shutdown();
  EXPECT_EQ(client->events().size(), 2u);
}

TEST(TcpClient, FramesSentInABurstArriveWholeAndInOrder) {
  fake::ChatServer server;
  auto client = std::make_shared<probe_client>(server.port());
  client->connect();
  ASSERT_TRUE(client->wait_for(1));
  constexpr int kFrames = 5000;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(client->send(ferrow::protobuf::encode(fake::chat_message(1, 2, 0, std::to_string(i)))));
  }
  ASSERT_TRUE(server.wait_for<chat::UserChatMessage>(kFrames));
  const auto received = server.received_of<chat::UserChatMessage>();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(received[i]->content(), std::to_string(i)) << i;
}

}  // namespace
