/*
 * Turns chat protobuf records into the compact JSON the user interface reads, with members in a
 * fixed order. The functions that return a string each fill a fresh StringBuffer through their own
 * writer. The persona and notification writers instead append to the caller's writer, so they can
 * nest inside a larger object or array. Gift and shared-app notifications need their app's JSON
 * object. Without it, the single form returns an empty string and the list form leaves that entry
 * out.
 */
#include "chat/chat_json.h"

#include "foundation/text.h"
#include "foundation/url.h"

namespace chat_json {

namespace {

// The length is passed explicitly, so the whole string is written at its exact size, including any
// embedded zero bytes, rather than read up to the first zero.
void text(writer& w, const std::string& value) { w.String(value.data(), static_cast<rapidjson::SizeType>(value.size())); }

// These two types are written only with an app record, so both the single and the list form use
// this test to drop them when no app is given.
bool needs_app(const chat::PushNotificationMessage& n) {
  return n.notify_type() == chat::Library_New_Gift_Notification ||
         n.notify_type() == chat::Library_New_Shared_App_Notification;
}

}  // namespace

void write_persona_information(const persona_ptr& p, writer& w) {
  w.StartObject();
  // A null persona still yields a valid empty object, so "from" is present in every message.
  if (p) {
    w.Key("id");
    text(w, p->id());
    w.Key("ravoId");
    w.Uint64(p->ravo_id());
    w.Key("nickname");
    // Only the nickname and the remark name go through ansi_to_utf8; the other persona strings are
    // written unchanged.
    text(w, Trel::ansi_to_utf8(p->nickname()));
    w.Key("remarkName");
    text(w, Trel::ansi_to_utf8(p->remark_name()));
    w.Key("avatarUrl");
    text(w, p->avatar_url());
    w.Key("signature");
    text(w, p->signature());
    w.Key("sex");
    w.Int(p->sex());
    w.Key("isOnline");
    // isOnline is written as the number 0 or 1, not as a JSON boolean like isRead below.
    w.Int(p->is_online() ? 1 : 0);
  }
  w.EndObject();
}

void write_push_notification_message(const chat::PushNotificationMessage& n, const persona_ptr& persona,
                                     const std::optional<std::string>& app, writer& w) {
  w.StartObject();
  w.Key("id");
  w.Uint64(n.id());
  w.Key("notifyType");
  w.Int(n.notify_type());
  w.Key("timestamp");
  w.Int64(n.timestamp());
  w.Key("from");
  write_persona_information(persona, w);
  w.Key("toRavoId");
  w.Uint64(n.to_ravo_id());
  w.Key("summary");
  text(w, Trel::url_encode(n.summary()));
  w.Key("url");
  text(w, n.url());
  w.Key("content");
  text(w, Trel::url_encode(n.content()));
  w.Key("app");
  // The app string is spliced in as raw JSON without being checked, so it must already be one
  // complete object. An absent or empty string becomes {}.
  if (app && !app->empty()) {
    w.RawValue(app->data(), app->size(), rapidjson::kObjectType);
  } else {
    w.StartObject();
    w.EndObject();
  }
  w.Key("isRead");
  w.Bool(n.is_read());
  w.Key("isUserProcessed");
  w.Bool(n.is_user_processed());
  w.EndObject();
}

std::string user_chat_message_to_json(const chat::UserChatMessage& m, const persona_ptr& persona) {
  rapidjson::StringBuffer buffer;
  writer w(buffer);
  w.StartObject();
  w.Key("id");
  w.Int64(m.id());
  w.Key("fromClient");
  w.Uint64(m.from_client());
  w.Key("sequence");
  w.Int64(m.sequence());
  w.Key("messageType");
  w.Int(m.message_type());
  w.Key("from");
  write_persona_information(persona, w);
  w.Key("to");
  w.Uint64(m.receiver_ravo_id());
  w.Key("content");
  text(w, Trel::url_encode(m.content()));
  w.Key("timestamp");
  w.Int64(m.timestamp());
  w.EndObject();
  // GetString gives the buffer's zero-terminated contents, which are copied into the returned
  // string.
  return buffer.GetString();
}

std::string user_feed_message_to_json(const chat::UserFeedMessage& f) {
  rapidjson::StringBuffer buffer;
  writer w(buffer);
  w.StartObject();
  w.Key("feedType");
  w.Int(f.feed_type());
  w.Key("userRavoId");
  w.Uint64(f.user_ravo_id());
  w.Key("appId");
  w.Uint64(f.app_id());
  w.Key("param");
  text(w, f.param());
  w.Key("timestamp");
  w.Int64(f.timestamp());
  w.EndObject();
  return buffer.GetString();
}

std::string push_notification_message_to_json(const chat::PushNotificationMessage& n, const persona_ptr& persona,
                                              const std::optional<std::string>& app) {
  // An app that is present but empty is enough to pass here, and is then written as {}.
  if (needs_app(n) && !app) return {};
  rapidjson::StringBuffer buffer;
  writer w(buffer);
  write_push_notification_message(n, persona, app, w);
  return buffer.GetString();
}

std::string push_notification_messages_to_json(const std::vector<notification_ptr>& list,
                                               const std::vector<persona_ptr>& personas, const app_lookup& apps) {
  rapidjson::StringBuffer buffer;
  writer w(buffer);
  w.StartArray();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Null entries are skipped but i still advances, so the personas stay paired with the
    // notifications by position.
    if (!list[i]) continue;
    const auto& n = *list[i];
    // Without a lookup, every app is nothing, so all gift and shared-app notifications are
    // skipped.
    std::optional<std::string> app = apps ? apps(n.app_id()) : std::nullopt;
    if (needs_app(n) && !app) continue;
    // When the persona list is shorter than the notification list, the remaining entries get an
    // empty "from" object.
    write_push_notification_message(n, i < personas.size() ? personas[i] : nullptr, app, w);
  }
  w.EndArray();
  return buffer.GetString();
}

}  // namespace chat_json
