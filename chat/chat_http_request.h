#pragma once
// What the chat worker asks of the platform's web service: the chat server's
// address, notifications the server did not push, friend requests and their
// answers, ending a friendship, remark names, the friend list and users'
// public profiles. Every function runs synchronously on its caller's thread
// and keeps no state; texts from the user go into the JSON bodies escaped.

#include "proto/chat_cpp/chat.pb.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

enum class befriend_request_result : int {
  request_succeed = 0,
  request_failed = 1,
  user_not_found = 2,
  befriend_myself = 3,
  he_is_your_friend = 4,
};

namespace chat_http_request {

using notification_list = std::vector<std::shared_ptr<chat::PushNotificationMessage>>;
using persona_ptr = std::shared_ptr<chat::PersonaInformation>;

// The discovery service's base address (no trailing "/"); set once at start.
void set_chat_discovery_base(std::string url);
std::string chat_discovery_base();

void requeset_unpushed_notification(notification_list& out);
// The same, each entry handed over as it is read, in the reply's order: its
// id, and what builds its notification. A caller that keeps few of a long
// reply (most of them repeats, or older than what it lists) builds and holds
// only those.
using notification_builder = std::function<std::shared_ptr<chat::PushNotificationMessage>()>;
void requeset_unpushed_notification(const std::function<void(std::uint64_t id, const notification_builder& build)>& each);
// Nothing is sent for an empty list.
void mark_notifications_pushed(const notification_list& list);
void mark_notifications_pushed(const std::vector<std::uint64_t>& ids);
bool befriend(std::uint64_t fromRavoId, std::uint64_t toRavoId, const std::string& content,
              befriend_request_result& result);
bool allow_befriend(std::uint64_t notifyId);
bool sever_friendship(std::uint64_t friendId);
bool modify_friend_remarkname(std::uint64_t friendId, const std::string& remark);
bool request_chat_server(std::string& host, int& port);
// True only when a host came back.
bool request_automatic_server(std::string& host, int& port);

// Exposed for tests: the readers of the platform's JSON objects.
std::shared_ptr<chat::PushNotificationMessage> notification_from_json(const rapidjson::Value& value);

}  // namespace chat_http_request

// The friend list: true when the platform answered (the list may be empty).
bool do_request_my_friends(std::vector<chat_http_request::persona_ptr>& out);
// A user's public profile, or empty.
chat_http_request::persona_ptr request_userdata(std::uint64_t userId);

// Friends' ids and the profiles seen, in memory. Lookups of an unknown id
// fetch the profile outside the lock, so one slow profile does not hold up
// the others.
class persona_cache {
 public:
  chat_http_request::persona_ptr get_persona(std::uint64_t id);
  // The profile when it is known already; never asks the platform.
  chat_http_request::persona_ptr known_persona(std::uint64_t id) const;
  // Replaces the friend set with the platform's list; a failed request keeps
  // the set as it was.
  bool refresh_friends();
  std::set<std::uint64_t> friend_ids() const;
  void add_friend(std::uint64_t id);
  void remove_friend(std::uint64_t id);
  // Stores a fetched profile under its own ravoId.
  void put(const chat_http_request::persona_ptr& persona);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, chat_http_request::persona_ptr> personas_;
  std::set<std::uint64_t> friends_;
};
