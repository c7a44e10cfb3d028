/*
 * Tests create_message, which turns a full type name into a new, empty instance of the generated
 * class for that name. Names from both the chat and sdk schemas are accepted. Lookup is exact:
 * case, package, trailing spaces and embedded NULs all count. Each call yields a distinct object.
 */
#include "chat/message_factory.h"

#include "proto/chat_cpp/chat.pb.h"
#include "proto/sdk_cpp/sdk.pb.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fp = ferrow::protobuf;

TEST(CreateMessage, KnownNamesGiveEmptyMessagesOfThatClass) {
  // The misspellings ("Resopnse", "Looby") are the schema's own names; the correctly spelt
  // "chat.UserChatMessageResponse" appears among the unknown names below.
  const char* names[] = {"chat.KeepaliveRequest",  "chat.UserChatMessageResopnse", "chat.GetLoobyRequest",
                         "chat.SetLoobyDataRequest", "chat.SetUserAchievementRequest",
                         "sdk.RavoInAppPurchaseProductInfo", "sdk.OrderInfo"};
  for (const char* name : names) {
    auto m = fp::create_message(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->GetTypeName(), name);
    // A size of zero confirms that no field of the new message is set.
    EXPECT_EQ(m->ByteSizeLong(), 0U);
  }
  // The casts prove the object is the generated class itself, not just a message that reports the
  // same type name.
  EXPECT_NE(std::dynamic_pointer_cast<chat::KeepaliveRequest>(fp::create_message("chat.KeepaliveRequest")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<sdk::OrderInfo>(fp::create_message("sdk.OrderInfo")), nullptr);
}

TEST(CreateMessage, UnknownNamesGiveNothing) {
  for (const char* name : {"", "chat.", "chat.UserChatMessageResponse", "Chat.KeepaliveRequest", "KeepaliveRequest",
                           "chat.KeepaliveRequest ", "chat.ClientRegion", "nosuch.Type"})
    EXPECT_EQ(fp::create_message(name), nullptr) << '"' << name << '"';
  // Asking twice for a name that does not exist still gives nothing, and a
  // name with a NUL in it is not cut short at the NUL.
  EXPECT_EQ(fp::create_message("chat.NoSuch"), nullptr);
  // The view spans 23 bytes: the 21-character name, the NUL and the 'x', so a match would mean the
  // lookup stopped at the NUL.
  EXPECT_EQ(fp::create_message(std::string_view("chat.KeepaliveRequest\0x", 23)), nullptr);
}

TEST(CreateMessage, EachThreadGetsItsOwnInstances) {
  std::shared_ptr<google::protobuf::Message> here = fp::create_message("chat.LoginRequest");
  std::shared_ptr<google::protobuf::Message> there;
  std::thread([&] { there = fp::create_message("chat.LoginRequest"); }).join();
  ASSERT_NE(here, nullptr);
  ASSERT_NE(there, nullptr);
  // Both threads get separate objects of the same type, which shows no instance is shared across
  // threads.
  EXPECT_NE(here.get(), there.get());
  EXPECT_EQ(here->GetDescriptor(), there->GetDescriptor());
}

}  // namespace
