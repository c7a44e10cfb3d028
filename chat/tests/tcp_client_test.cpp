// The connection's life against the fake chat server on loopback: what ends
// a connection and when the next one comes (at once after a connect(), only
// after the reconnect delay otherwise), a stop that closes a standing
// connection with its slots, frames that go out whole and in order, and
// what stalls a standing connection.
#include "chat/frame_codec.h"
#include "chat/tcp_client.h"
#include "foundation/deployment.h"
#include "tests/fake_chat/fake_chat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the slots as "up", "failed" and "lost", in order, with their times.
class probe_client : public ferrow::tcp_client {
 public:
  // What the probe does once connected: nothing, await an answer to nothing
  // it sent, or send a chat message and await its acknowledgement.
  enum class request { none, unanswered, answered };

  explicit probe_client(int port, std::chrono::milliseconds stall = std::chrono::hours(10),
                        request asks = request::none)
      : tcp_client(times(stall)), port_(port), asks_(asks) {
    dispatcher.register_handler<chat::UserChatMessageResopnse>([this](const auto&) { answer_arrived(); });
  }
  ~probe_client() override { shutdown(); }

  void init() override {}
  void keepalive() override {}
  void on_disconnected() override { record("lost"); }
  void on_connect_result(bool connected) override {
    if (connected && asks_ == request::answered) send(ferrow::protobuf::encode(fake::chat_message(1, 2, 0, "ask")));
    if (connected && asks_ != request::none) await_answer("the probe's request");
    record(connected ? "up" : "failed");
  }
  std::pair<std::string, int> get_server_address() override { return {"127.0.0.1", port_}; }

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::chrono::steady_clock::time_point when(std::size_t event) {
    std::lock_guard lock(mutex_);
    return times_.at(event);
  }

 private:
  // A reconnect that waited its delay would outlast every bounded wait here.
  static timing times(std::chrono::milliseconds stall) {
    timing t;
    t.reconnect_delay = std::chrono::hours(10);
    t.keepalive_interval = std::chrono::hours(10);
    t.stall_timeout = stall;
    return t;
  }
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    times_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
  }

  const int port_;
  const request asks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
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

// A connection that stands but has stalled is left after the stall time-out,
// never before: a frame whose length announces more than comes, while bytes
// go on feeding its body, or an awaited answer that never comes. One whose
// frames keep ending, or whose awaited answer came, is kept however long it
// stands.
TEST(TcpClient, AStalledConnectionIsLeftAfterTheStallTimeOutAndAServingOneIsKept) {
  constexpr auto kStall = 400ms;
  const std::string cut = std::string("\x01\x00\x00\x00", 4) + std::string(100, 'x');  // 16 MiB announced
  const std::string whole = ferrow::protobuf::encode(chat::UserChatMessageResopnse());
  struct row {
    const char* name;
    probe_client::request asks;
    std::function<void(fake::ChatServer&, int)> serve;  // every 20 ms, with the round
    bool left;
  };
  const row rows[] = {
      {"a frame cut short, its body fed on", probe_client::request::none,
       [&](fake::ChatServer& s, int round) { s.send_raw(round == 0 ? cut : "k"); }, true},
      {"an answer that never comes", probe_client::request::unanswered, [](fake::ChatServer&, int) {}, true},
      {"whole frames that keep coming", probe_client::request::none,
       [&](fake::ChatServer& s, int) { s.send_raw(whole); }, false},
      {"an answer that came", probe_client::request::answered, [](fake::ChatServer&, int) {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake::ChatServer server;
    auto client = std::make_shared<probe_client>(server.port(), kStall, r.asks);
    client->connect();
    ASSERT_TRUE(client->wait_for(1));
    ASSERT_TRUE(server.wait_until([&] { return server.open_connections() == 1; }, 20s));
    // Served for several time-outs, or until the connection goes.
    const auto until = std::chrono::steady_clock::now() + 4 * Trel::scaled(kStall);
    for (int round = 0; std::chrono::steady_clock::now() < until && client->events().size() < 2; ++round) {
      r.serve(server, round);
      std::this_thread::sleep_for(20ms);
    }
    if (r.left) {
      ASSERT_TRUE(client->wait_for(2));
      EXPECT_EQ(client->events(), (std::vector<std::string>{"up", "lost"}));
      EXPECT_GE(client->when(1) - client->when(0), Trel::scaled(kStall));
      EXPECT_TRUE(server.wait_until([&] { return server.open_connections() == 0; }, 20s));
    } else {
      EXPECT_EQ(client->events(), (std::vector<std::string>{"up"}));
      EXPECT_TRUE(client->is_connected());
    }
  }
}

}  // namespace
