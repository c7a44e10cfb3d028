// links: chat fake_chat proto foundation
// Chat messages per second through the connection on loopback, each direction,
// with the dispatcher, against encode plus decode plus dispatch with the codec
// alone, in one run: 64-byte and 1 KiB contents, batches of 1000 messages.
#include "chat/frame_codec.h"
#include "chat/tcp_client.h"
#include "proto/chat_cpp/chat.pb.h"
#include "tests/fake_chat/fake_chat.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

// Each timed iteration moves this many messages, and the items-processed counters count messages,
// so every benchmark here reports a rate per chat message rather than per batch.
constexpr int kBatch = 1000;

// Every field but the content is fixed, so only the content length, `length` copies of 'x',
// differs between the 64 and 1024 arguments.
chat::UserChatMessage line(std::size_t length) {
  chat::UserChatMessage m;
  m.set_id(123456789);
  m.set_sequence(42);
  m.set_message_type(chat::ChatNormalMessage);
  m.set_sender_ravo_id(10000001234);
  m.set_receiver_ravo_id(10000005678);
  m.set_content(std::string(length, 'x'));
  m.set_timestamp(1765700000);
  return m;
}

class bench_client : public ferrow::tcp_client {
 public:
  explicit bench_client(int port) : tcp_client(timing{}), port_(port) {
    // Each incoming chat message bumps `received`, which the server_to_client loop polls.
    // Responses get an empty handler so they are consumed without counting.
    dispatcher.register_handler<chat::UserChatMessage>([this](const auto&) { ++received; });
    dispatcher.register_handler<chat::UserChatMessageResopnse>([](const auto&) {});
  }
  ~bench_client() override { shutdown(); }
  // The empty overrides make the client send nothing on connect and no keepalives of its own.
  void init() override {}
  void keepalive() override {}
  void on_disconnected() override {}
  void on_connect_result(bool) override {}
  std::pair<std::string, int> get_server_address() override { return {"127.0.0.1", port_}; }
  std::atomic<std::int64_t> received{0};

 private:
  int port_;
};

void codec_alone(benchmark::State& state) {
  const auto m = line(state.range(0));
  std::int64_t handled = 0;
  ferrow::protobuf::message_dispatcher dispatcher;
  dispatcher.register_handler<chat::UserChatMessage>([&](const auto&) { ++handled; });
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const std::string frame = ferrow::protobuf::encode(m);
      // Decode is given the frame without its first four bytes, so this measures encode, decode
      // and dispatch with no socket.
      dispatcher.on_message(ferrow::protobuf::decode(std::string_view(frame).substr(4)));
    }
  }
  // `handled` counts messages that reached the handler. It equals iterations times kBatch only if
  // every decode dispatched.
  state.SetItemsProcessed(handled);
}

void server_to_client(benchmark::State& state) {
  fake::ChatServer server;
  auto client = std::make_shared<bench_client>(server.port());
  // The loop below waits until both ends see the connection, so the first timed batch excludes
  // connect time.
  client->connect();
  while (!client->is_connected() || server.open_connections() == 0) std::this_thread::yield();
  std::string batch;
  // All 1000 frames are joined into one string and sent with a single send_raw, so the client must
  // split them back into frames itself.
  for (int i = 0; i < kBatch; ++i) batch += ferrow::protobuf::encode(line(state.range(0)));
  // `received` is never reset, so the target grows by kBatch each iteration: the third iteration
  // waits for 3000.
  std::int64_t want = 0;
  for (auto _ : state) {
    want += kBatch;
    server.send_raw(batch);
    while (client->received.load() < want) std::this_thread::yield();
  }
  state.SetItemsProcessed(want);
}

void client_to_server(benchmark::State& state) {
  fake::ChatServer server;
  auto client = std::make_shared<bench_client>(server.port());
  client->connect();
  while (!client->is_connected() || server.open_connections() == 0) std::this_thread::yield();
  const std::string frame = ferrow::protobuf::encode(line(state.range(0)));
  std::size_t want = 0;
  for (auto _ : state) {
    want += kBatch;
    // Unlike server_to_client, each message is a separate send call.
    for (int i = 0; i < kBatch; ++i) client->send(frame);
    while (server.received_count() < want) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(want));
}

// codec_alone runs on this thread, while the other two wait on socket threads and so use real
// time.
BENCHMARK(codec_alone)->Arg(64)->Arg(1024);
BENCHMARK(server_to_client)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(client_to_server)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
