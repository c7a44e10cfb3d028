// The JSON of chat objects for the user interface.
#include "chat/chat_json.h"

#include <gtest/gtest.h>

namespace {

// The fields are picked to test the encoding: a negative timestamp, the largest 64-bit toRavoId,
// and texts holding a space, an ampersand and quotes.
std::shared_ptr<chat::PushNotificationMessage> Notification(std::uint64_t id, int type, std::uint64_t appId = 0) {
  auto n = std::make_shared<chat::PushNotificationMessage>();
  n->set_id(id);
  n->set_notify_type(static_cast<chat::NotificationType>(type));
  n->set_timestamp(-5);
  n->set_to_ravo_id(18446744073709551615ULL);
  n->set_summary("a b&c");
  n->set_url("https://x/?a=b c");
  n->set_content("\"quoted\"");
  n->set_app_id(appId);
  n->set_is_read(true);
  return n;
}

TEST(ChatJson, ANotificationIsWrittenWithEncodedTextsRawUrlAndTheAppObject) {
  auto persona = std::make_shared<chat::PersonaInformation>();
  persona->set_id("u1");
  persona->set_ravo_id(9);
  persona->set_nickname("N\"ick");
  persona->set_is_online(true);
  // In the expected JSON, summary and content are URL-encoded ("a b&c" becomes "a+b%26c") but the
  // url stays raw. The persona's unset fields are written with defaults, isOnline is written as 1,
  // and the app string is inserted verbatim.
  EXPECT_EQ(chat_json::push_notification_message_to_json(*Notification(1, 32, 5), persona, std::string(R"({"id":5})")),
            R"({"id":1,"notifyType":32,"timestamp":-5,"from":{"id":"u1","ravoId":9,"nickname":"N\"ick","remarkName":"",)"
            R"("avatarUrl":"","signature":"","sex":0,"isOnline":1},"toRavoId":18446744073709551615,"summary":"a+b%26c",)"
            R"("url":"https://x/?a=b c","content":"%22quoted%22","app":{"id":5},"isRead":true,"isUserProcessed":false})");
}

TEST(ChatJson, GiftsAndSharedAppsWithoutTheirAppAreLeftOut) {
  struct Case {
    int type;
    bool hasApp;
    bool written;
  };
  // Types 30 and 31 are dropped when they have no app, type 32 is kept without one, type 30 is
  // kept when it has an app, and type 10 is always kept.
  for (const Case c : {Case{30, false, false}, Case{31, false, false}, Case{32, false, true}, Case{30, true, true},
                       Case{10, false, true}}) {
    SCOPED_TRACE(c.type);
    std::optional<std::string> app = c.hasApp ? std::optional<std::string>("{}") : std::nullopt;
    auto n = Notification(2, c.type, 7);
    EXPECT_EQ(chat_json::push_notification_message_to_json(*n, nullptr, app).empty(), !c.written);
    // The list form gets its app from a lookup. A dropped entry leaves "[]".
    const std::string list =
        chat_json::push_notification_messages_to_json({n}, {nullptr}, [&](std::uint64_t) { return app; });
    EXPECT_EQ(list == "[]", !c.written);
    if (c.written) {
      // A null persona is written as an empty "from" object.
      EXPECT_NE(list.find(R"("from":{})"), std::string::npos);
    }
  }
  // An empty list gives "[]" even with a null lookup, since the lookup is never called.
  EXPECT_EQ(chat_json::push_notification_messages_to_json({}, {}, nullptr), "[]");
}

TEST(ChatJson, AFeedIsWrittenWithoutPersonaOrApp) {
  chat::UserFeedMessage f;
  f.set_feed_type(chat::User_RunApp);
  f.set_user_ravo_id(3);
  f.set_app_id(4);
  f.set_param("p q");
  f.set_timestamp(6);
  // The feed's param "p q" stays unencoded, and User_RunApp is written as 3.
  EXPECT_EQ(chat_json::user_feed_message_to_json(f),
            R"({"feedType":3,"userRavoId":3,"appId":4,"param":"p q","timestamp":6})");
}

}  // namespace
