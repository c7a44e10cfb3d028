// links: chat proto foundation
// Frames of the chat connection against the bare wire encoding of the same
// message, in the same run: a chat line of typical length (64 bytes of text)
// and a long one (1 KiB). Target: the codec within 1.5x of bare protobuf.
#include "chat/frame_codec.h"
#include "proto/chat_cpp/chat.pb.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

namespace fp = ferrow::protobuf;

chat::UserChatMessage chat_line(std::size_t text_length) {
  chat::UserChatMessage m;
  m.set_id(123456789);
  m.set_from_client(1);
  m.set_sequence(42);
  m.set_message_type(chat::ChatNormalMessage);
  m.set_sender_ravo_id(10000001234);
  m.set_receiver_ravo_id(10000005678);
  std::string text = "Up for a match tonight? I will be online around nine, bring the others. ";
  while (text.size() < text_length) text += text;
  m.set_content(text.substr(0, text_length));
  m.set_timestamp(1765700000000);
  return m;
}

void bare_serialize(benchmark::State& state) {
  const chat::UserChatMessage m = chat_line(state.range(0));
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void frame_encode(benchmark::State& state) {
  const chat::UserChatMessage m = chat_line(state.range(0));
  for (auto _ : state) {
    std::string frame = fp::encode(m);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}

void bare_parse(benchmark::State& state) {
  const std::string payload = chat_line(state.range(0)).SerializeAsString();
  for (auto _ : state) {
    chat::UserChatMessage m;
    benchmark::DoNotOptimize(m.ParseFromString(payload));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same, held by shared pointer as decode() must return it: what is left
// between this and frame_decode is the checksum and the lookup by name.
void bare_parse_shared(benchmark::State& state) {
  const std::string payload = chat_line(state.range(0)).SerializeAsString();
  for (auto _ : state) {
    std::shared_ptr<chat::UserChatMessage> m(new chat::UserChatMessage);
    benchmark::DoNotOptimize(m->ParseFromString(payload));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

void frame_decode(benchmark::State& state) {
  const std::string frame = fp::encode(chat_line(state.range(0)));
  const std::string_view body = std::string_view(frame).substr(4);
  for (auto _ : state) {
    auto m = fp::decode(body);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bare_serialize)->Arg(64)->Arg(1024);
BENCHMARK(frame_encode)->Arg(64)->Arg(1024);
BENCHMARK(bare_parse)->Arg(64)->Arg(1024);
BENCHMARK(bare_parse_shared)->Arg(64)->Arg(1024);
BENCHMARK(frame_decode)->Arg(64)->Arg(1024);

}  // namespace
