/*
 * Synchronous calls to the platform's web API for the chat worker, plus the in-memory cache of
 * friends and profiles. Each call builds ClientRequest::Callbacks whose onSuccess and onFailure
 * turn a reply into Success or Failure, and the function's result comes from what the request
 * returns. The lambdas capture the caller's locals by reference; this works only because each
 * request finishes before its function returns. The discovery base address is shared state behind
 * its own mutex. persona_cache checks its maps under its lock, fetches a missing profile with the
 * lock released, then takes the lock again to store it.
 */
#include "chat/chat_http_request.h"

#include "foundation/json.h"
#include "foundation/log.h"
#include "webapi/client_request.h"
#include "webapi/service_settings.h"
#include "webapi/signing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

using ClientRequest::Response;
using ClientRequest::ResponseResult;

namespace chat_http_request {

namespace {

std::mutex g_base_mutex;
std::string g_discovery_base;  // guarded by g_base_mutex

// The path is appended directly to the base, with no separator added.
std::string api(const char* path) { return ClientRequest::ApiBaseUrl() + path; }

// A reply given to onSuccess still counts as Failure when it carries no data.
ResponseResult succeed_on_data(Response& reply) {
  return reply.data.IsNull() ? ResponseResult::Failure : ResponseResult::Success;
}

// A reply whose code is in the accepted list counts as success. With failure_codes({2, 3}), code 3
// gives Success and code 4 gives Failure. The codes are copied into a vector because the lambda
// outlives the initializer_list.
ClientRequest::Callbacks failure_codes(std::initializer_list<int> accepted) {
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = succeed_on_data;
  std::vector<int> codes(accepted);
  callbacks.onFailure = [codes](Response& reply) {
    for (int code : codes)
      if (reply.code == code) return ResponseResult::Success;
    return ResponseResult::Failure;
  };
  return callbacks;
}

// Only the friend list's entries carry a remark name. A profile read for a single user leaves that
// field unset.
persona_ptr persona_from_json(const rapidjson::Value& v, bool withRemark) {
  auto p = std::make_shared<chat::PersonaInformation>();
  if (withRemark) p->set_remark_name(Trel::json::get_string(v, "nameRemark"));
  p->set_nickname(Trel::json::get_string(v, "nick"));
  p->set_avatar_url(Trel::json::get_string(v, "avatar"));
  p->set_sex(Trel::json::get_int(v, "sex"));
  p->set_signature(Trel::json::get_string(v, "signature"));
  p->set_ravo_id(Trel::json::get_uint64(v, "ravoId"));
  p->set_id(Trel::json::get_string(v, "UserId"));
  return p;
}

}  // namespace

void set_chat_discovery_base(std::string url) {
  std::lock_guard lock(g_base_mutex);
  g_discovery_base = std::move(url);
}

// The base is returned as a copy taken under the lock, so a later set cannot change what a caller
// holds.
std::string chat_discovery_base() {
  std::lock_guard lock(g_base_mutex);
  return g_discovery_base;
}

std::shared_ptr<chat::PushNotificationMessage> notification_from_json(const rapidjson::Value& v) {
  auto n = std::make_shared<chat::PushNotificationMessage>();
  // A null value gives an empty notification, not a null pointer, so callers can always
  // dereference the result.
  if (v.IsNull()) return n;
  // 64-bit: ids at or above 2^31 must not come back as different numbers.
  n->set_id(Trel::json::get_uint64(v, "id"));
  n->set_from_ravo_id(Trel::json::get_uint64(v, "fromRavoId"));
  n->set_to_ravo_id(Trel::json::get_uint64(v, "toRavoId"));
  n->set_notify_type(static_cast<chat::NotificationType>(Trel::json::get_int(v, "notifyType")));
  n->set_summary(Trel::json::get_string(v, "summary"));
  n->set_content(Trel::json::get_string(v, "content"));
  n->set_url(Trel::json::get_string(v, "url"));
  n->set_timestamp(Trel::json::get_int64(v, "timestamp"));
  n->set_app_id(static_cast<std::uint64_t>(Trel::json::get_int64(v, "appId")));
  return n;
}

void requeset_unpushed_notification(notification_list& out) {
  requeset_unpushed_notification([&out](std::uint64_t, const notification_builder& build) { out.push_back(build()); });
}

// An array reply hands over each element, a single object hands over one, and null data fails. A
// null element is passed with id 0. The builder reads the reply's JSON, so it may be called only
// while `each` is running.
void requeset_unpushed_notification(const std::function<void(std::uint64_t id, const notification_builder& build)>& each) {
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&each](Response& reply) {
    auto hand_over = [&each](const rapidjson::Value& item) {
      each(item.IsNull() ? 0 : Trel::json::get_uint64(item, "id"), [&item] { return notification_from_json(item); });
    };
    if (reply.data.IsArray()) {
      for (const auto& item : reply.data.GetArray()) hand_over(item);
    } else if (!reply.data.IsNull()) {
      hand_over(reply.data);
    } else {
      return ResponseResult::Failure;
    }
    return ResponseResult::Success;
  };
  ClientRequest::GetUserSigned(api("Friend/notifications"), "", callbacks);
}

// Null entries are skipped. If every entry is null, the id list is empty and no request is sent.
void mark_notifications_pushed(const notification_list& list) {
  std::vector<std::uint64_t> ids;
  ids.reserve(list.size());
  for (const auto& n : list)
    if (n) ids.push_back(n->id());
  mark_notifications_pushed(ids);
}

void mark_notifications_pushed(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  // The ids {7, 42} give the body {"notificationIds":[7,42]}.
  ClientRequest::PutUserSigned(api("Friend/notifications"),
                               fmt::format(R"({{"notificationIds":[{}]}})", fmt::join(ids, ",")));
}

bool befriend(std::uint64_t fromRavoId, std::uint64_t toRavoId, const std::string& content,
              befriend_request_result& result) {
  // The self-check comes before the default result, so only this case reports befriend_myself.
  // After it, every false return leaves request_failed, and user_not_found is never set here.
  if (fromRavoId == toRavoId) {
    result = befriend_request_result::befriend_myself;
    return false;
  }
  result = befriend_request_result::request_failed;
  // No receiver (a body without a usable "toRavoId"): nothing to ask for.
  if (toRavoId == 0) return false;
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&result](Response& reply) {
    if (reply.data.IsNull()) return ResponseResult::Failure;
    result = befriend_request_result::request_succeed;
    return ResponseResult::Success;
  };
  callbacks.onFailure = [&result](Response& reply) {
    // Failure codes 2, 4 and 5 are turned into Success, each with its own result, so the function
    // returns true for them too.
    if (reply.code == 2) {
      result = befriend_request_result::he_is_your_friend;
      return ResponseResult::Success;
    }
    if (reply.code == 4 || reply.code == 5) {
      result = befriend_request_result::request_succeed;
      return ResponseResult::Success;
    }
    return ResponseResult::Failure;
  };
  // The text is escaped: a quote in it must not add members to the signed body.
  const std::string body =
      fmt::format(R"({{"toRavoId":{},"fromRavoId":{},"notifyType":{},"content":"{}","summary":"","url":"","appId":0}})",
                  toRavoId, fromRavoId, static_cast<int>(chat::BeFriend_Notification), Trel::json::escape(content));
  return ClientRequest::PostUserSigned(api("Friend/notifications"), body, callbacks) == ResponseResult::Success;
}

bool allow_befriend(std::uint64_t notifyId) {
  // Reply codes 2 and 3 count as success.
  return ClientRequest::PostUserSigned(api("Friend/friends"), fmt::format(R"({{"notifyId":{}}})", notifyId),
                                       failure_codes({2, 3})) == ResponseResult::Success;
}

bool sever_friendship(std::uint64_t friendId) {
  // The friend's id travels in the query string, not a body. Reply codes 5 and 6 count as success.
  return ClientRequest::DeleteUserSigned(api("Friend/friends"), fmt::format("friendRavoId={}", friendId),
                                         failure_codes({5, 6})) == ResponseResult::Success;
}

bool modify_friend_remarkname(std::uint64_t friendId, const std::string& remark) {
  const std::string body =
      fmt::format(R"({{"friendRavoId":{},"remark":"{}"}})", friendId, Trel::json::escape(remark));
  return ClientRequest::PutUserSigned(api("Friend/friends"), body) == ResponseResult::Success;
}

namespace {
bool read_address(const std::string& url, bool post, const char* codeKey, const char* dataKey, const char* hostKey,
                  const char* portKey, std::string& host, int& port) {
  ClientRequest::Callbacks callbacks;
  // codeKey and dataKey tell the request where the reply's code and data sit; hostKey and portKey
  // are read from that data.
  callbacks.onSuccess = [&](Response& reply) {
    if (reply.data.IsNull()) return ResponseResult::Failure;
    host = Trel::json::get_string(reply.data, hostKey);
    port = Trel::json::get_int(reply.data, portKey);
    return ResponseResult::Success;
  };
  const auto result = post ? ClientRequest::PostRequest(url, "Code=50001", codeKey, dataKey, callbacks)
                           : ClientRequest::GetRequest(url, "", codeKey, dataKey, callbacks);
  return result == ResponseResult::Success;
}
}  // namespace

bool request_chat_server(std::string& host, int& port) {
  return read_address(ClientRequest::InfoServiceUrl() + "/databox.ashx", true, "resultCode", "result", "ip", "port",
                      host, port);
}

bool request_automatic_server(std::string& host, int& port) {
  // When no base has been set, this returns false without sending a request.
  const std::string base = chat_discovery_base();
  if (base.empty()) return false;
  read_address(base + "/automatic_server/", false, "result", "data", "wan_ip", "chat_port", host, port);
  // The request's own result is ignored. Success means only that `host` is not empty after the
  // call.
  return !host.empty();
}

}  // namespace chat_http_request

bool do_request_my_friends(std::vector<chat_http_request::persona_ptr>& out) {
  ClientRequest::Callbacks callbacks;
  // Results are appended, so `out` is not cleared. A reply whose data is not an array still counts
  // as success and adds nothing.
  callbacks.onSuccess = [&out](Response& reply) {
    if (reply.data.IsArray())
      for (const auto& item : reply.data.GetArray()) out.push_back(chat_http_request::persona_from_json(item, true));
    return ResponseResult::Success;
  };
  return ClientRequest::GetUserSigned(ClientRequest::ApiBaseUrl() + "Friend/friends", "", callbacks) ==
         ResponseResult::Success;
}

chat_http_request::persona_ptr request_userdata(std::uint64_t userId) {
  chat_http_request::persona_ptr result;
  ClientRequest::Callbacks callbacks;
  callbacks.onSuccess = [&result](Response& reply) {
    if (reply.data.IsObject()) result = chat_http_request::persona_from_json(reply.data, false);
    return ResponseResult::Success;
  };
  // This request is signed with the system's signature, not the user's. A reply without an object
  // leaves the result empty.
  ClientRequest::GetSystemSigned(ClientRequest::ApiBaseUrl() + "Account/user", fmt::format("userid={}", userId),
                                 callbacks);
  return result;
}

chat_http_request::persona_ptr persona_cache::get_persona(std::uint64_t id) {
  // Id 0 returns null without asking the platform. A failed fetch is not cached, so the next call
  // asks again.
  if (id == 0) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto found = personas_.find(id); found != personas_.end()) return found->second;
  }
  auto fetched = request_userdata(id);
  if (!fetched) return nullptr;
  std::lock_guard lock(mutex_);
  // A profile that came back meanwhile (another lookup, the friend list) is kept.
  auto [it, inserted] = personas_.try_emplace(fetched->ravo_id(), fetched);
  return it->second;
}

chat_http_request::persona_ptr persona_cache::known_persona(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto found = personas_.find(id);
  return found == personas_.end() ? nullptr : found->second;
}

bool persona_cache::refresh_friends() {
  std::vector<chat_http_request::persona_ptr> friends;
  if (!do_request_my_friends(friends)) {
    Trel::log::warning("chat", "the friend list could not be fetched; the known friends stay");
    return false;
  }
  // The fetch runs without the lock. On success, the friend set is replaced and each friend's
  // profile, remark included, overwrites the cached one.
  std::lock_guard lock(mutex_);
  friends_.clear();
  for (const auto& f : friends) {
    friends_.insert(f->ravo_id());
    personas_[f->ravo_id()] = f;
  }
  return true;
}

std::set<std::uint64_t> persona_cache::friend_ids() const {
  std::lock_guard lock(mutex_);
  return friends_;
}

void persona_cache::add_friend(std::uint64_t id) {
  // The profile is fetched first, outside the lock. The id becomes a friend even if that fetch
  // fails.
  get_persona(id);
  std::lock_guard lock(mutex_);
  friends_.insert(id);
}

void persona_cache::remove_friend(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  friends_.erase(id);
}

void persona_cache::put(const chat_http_request::persona_ptr& persona) {
  if (!persona) return;
  std::lock_guard lock(mutex_);
  personas_[persona->ravo_id()] = persona;
}
