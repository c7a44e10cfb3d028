// The fake chat server as a program: prints its port, then every message it
// receives as one line, until standard input closes. "push <ravoId> <from>
// <text>" on standard input sends a chat message to that user; "user
// <passport> <ravoId>" sets the ravoId a login with that passport gets;
// "flood <ravoId> <from> <seconds>" sends that user messages without pause.
#include "proto/chat_cpp/chat.pb.h"
#include "tests/fake_chat/fake_chat.h"
#include "tests/support/program_usage.h"

#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

constexpr char kUsage[] =
    "usage: fake_chat\n"
    "The fake chat server on loopback: prints \"port N\", then every message it\n"
    "receives as one line, until standard input closes. Lines on standard input:\n"
    "  push <ravoId> <from> <text>   sends a chat message to that user\n"
    "  user <passport> <ravoId>      the ravoId a login with that passport gets\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::asked_for_usage(argc, argv, kUsage)) return 0;
  fake::ChatServer server;
  std::cout << "port " << server.port() << std::endl;
  std::atomic<bool> done{false};
  std::thread printer([&] {
    std::size_t shown = 0;
    while (!done) {
      server.wait_until([&] { return server.received().size() > shown || done; }, std::chrono::milliseconds(200));
      auto all = server.received();
      for (; shown < all.size(); ++shown)
        std::cout << all[shown]->GetTypeName() << " " << all[shown]->ShortDebugString() << std::endl;
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "user") {
      std::string passport;
      std::uint64_t ravoId = 0;
      words >> passport >> ravoId;
      server.set_user(passport, ravoId);
      continue;
    }
    std::uint64_t to = 0, from = 0;
    words >> to >> from;
    if (command == "flood") {
      double seconds = 0;
      words >> seconds;
      const auto length = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
      std::cout << "flooded " << server.flood(to, from, 1, length) << std::endl;
      continue;
    }
    std::string text;
    std::getline(words >> std::ws, text);
    if (command != "push") continue;
    chat::UserChatMessage m;
    m.set_message_type(chat::ChatNormalMessage);
    m.set_sender_ravo_id(from);
    m.set_receiver_ravo_id(to);
    m.set_content(text);
    m.set_timestamp(std::time(nullptr));
    server.push(to, m);
  }
  done = true;
  printer.join();
}
