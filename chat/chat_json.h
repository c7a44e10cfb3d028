#pragma once
// The JSON of every chat object that reaches the user interface: compact,
// members in a fixed order. Texts the user typed (chat content, notification
// summary and content) are percent-encoded; numbers are JSON numbers.
//
// An app record is given as its finished JSON object (the game library's
// AppInformationToJson), or nothing.

#include "proto/chat_cpp/chat.pb.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chat_json {

using writer = rapidjson::Writer<rapidjson::StringBuffer>;
using persona_ptr = std::shared_ptr<chat::PersonaInformation>;
using notification_ptr = std::shared_ptr<chat::PushNotificationMessage>;
// The JSON object of the app with that id, or nothing when the library has none.
using app_lookup = std::function<std::optional<std::string>(std::uint64_t appId)>;

// {} without a persona.
void write_persona_information(const persona_ptr& persona, writer& w);
void write_push_notification_message(const chat::PushNotificationMessage& n, const persona_ptr& persona,
                                     const std::optional<std::string>& app, writer& w);

std::string user_chat_message_to_json(const chat::UserChatMessage& m, const persona_ptr& persona);
std::string user_feed_message_to_json(const chat::UserFeedMessage& f);
// Empty for a gift or shared app (types 30, 31) whose app is not in the library.
std::string push_notification_message_to_json(const chat::PushNotificationMessage& n, const persona_ptr& persona,
                                              const std::optional<std::string>& app);
// "[...]": one object per notification with the persona at the same index;
// gifts and shared apps whose app is not in the library are left out.
std::string push_notification_messages_to_json(const std::vector<notification_ptr>& list,
                                               const std::vector<persona_ptr>& personas, const app_lookup& apps);

}  // namespace chat_json
