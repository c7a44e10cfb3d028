/*
 * Tests for the message dispatcher, which hands each decoded message to the handler registered for
 * its type, to a default callback, or else prints that it is discarded. Every message is first
 * encoded by the frame codec and decoded back from the fifth byte on, so the dispatcher sees what
 * the receiving path produces. The cases cover typed delivery, the fallback order, replacement on
 * a second registration, and a handler filed under a descriptor that is not its own.
 */
#include "chat/message_dispatcher.h"

#include "chat/frame_codec.h"
#include "proto/chat_cpp/chat.pb.h"
#include "proto/sdk_cpp/sdk.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fp = ferrow::protobuf;

struct Dispatcher : testing::Test {
  fp::message_dispatcher dispatcher;
  std::vector<std::string> calls;

  // Encodes the message, drops the first four bytes of the frame and decodes the rest, giving a
  // fresh object of the same type.
  std::shared_ptr<google::protobuf::Message> received(const google::protobuf::Message& m) {
    return fp::decode(std::string_view(fp::encode(m)).substr(4));
  }
};

TEST_F(Dispatcher, EachTypeReachesItsOwnHandlerTyped) {
  dispatcher.register_handler<chat::LoginResponse>([&](const std::shared_ptr<chat::LoginResponse>& m) {
    calls.push_back("login " + m->nick_name());
  });
  dispatcher.register_handler<chat::KeepaliveResponse>([&](const std::shared_ptr<chat::KeepaliveResponse>& m) {
    calls.push_back("keepalive " + std::to_string(m->sequence()));
  });
  // Only types with no registered handler reach this callback; in the sequence below that is
  // chat.LoginRequest alone.
  dispatcher.default_callback = [&](const auto& m) { calls.push_back("default " + m->GetTypeName()); };

  chat::LoginResponse login;
  login.set_nick_name("nick");
  chat::KeepaliveResponse keepalive;
  keepalive.set_sequence(7);
  dispatcher.on_message(received(login));
  dispatcher.on_message(received(keepalive));
  dispatcher.on_message(received(chat::LoginRequest()));
  dispatcher.on_message(nullptr);  // a rejected frame reaches no one

  EXPECT_EQ(calls, (std::vector<std::string>{"login nick", "keepalive 7", "default chat.LoginRequest"}));
}

TEST_F(Dispatcher, TypesWithoutHandlerAreReportedAndDropped) {
  // No default callback is set here, so each unhandled type writes one "discarding <type name>"
  // line to stdout, in arrival order, and nothing else.
  testing::internal::CaptureStdout();
  dispatcher.on_message(received(chat::LoginRequest()));
  dispatcher.on_message(received(chat::GetLoobyRequest()));
  dispatcher.on_message(received(sdk::OrderInfo()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "discarding chat.LoginRequest\ndiscarding chat.GetLoobyRequest\ndiscarding sdk.OrderInfo\n");
}

TEST_F(Dispatcher, ALaterRegistrationReplacesTheEarlierOne) {
  dispatcher.register_handler<chat::LogoutResponse>([&](const auto&) { calls.push_back("first"); });
  dispatcher.register_handler<chat::LogoutResponse>([&](const auto&) { calls.push_back("second"); });
  dispatcher.on_message(received(chat::LogoutResponse()));
  EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
}

TEST_F(Dispatcher, AHandlerStoredUnderTheWrongTypeIsNotCalledWithNothing) {
  // The handler expects LoginResponse but is stored under LoginRequest's descriptor; calls must
  // stay empty, so it is called neither with the message nor with an empty pointer.
  dispatcher.handlers[chat::LoginRequest::descriptor()] = std::make_shared<fp::client_message_handler<chat::LoginResponse>>(
      [&](const std::shared_ptr<chat::LoginResponse>& m) { calls.push_back(m ? "typed" : "empty"); });
  dispatcher.on_message(received(chat::LoginRequest()));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
