#pragma once
// The client core's connection to the chat server for the logged-in user.
// After each log-in it finds the chat server, connects, logs in, keeps the
// connection alive, turns what the server sends into store rows and bus events
// (kChatMessage, kPushNotification, kFriendFeed, kChatKeepaliveTimeout), sends
// the user's messages and play-state feeds, and answers the chat calls of the
// local API (notifications, friend requests, remark names, ending a
// friendship, the friend list).
//
// One worker exists per process (the client core makes it at start-up and
// gives it to ThisUser as its chat connection); its I/O and keep-alive
// threads are made at the first log-in and reused by later ones. All it
// learns of the account comes through ChatLogin::Start.
//
// Locks: mutex_ guards the notification list, conversations, pending sends,
// the login response, the credentials and both stores. Web requests and bus
// posts never run under it; the persona cache's own lock may be taken inside
// it, never the reverse.
//
// A connection that stands but no longer serves is left as after an error,
// and the next one logs in again: at once after a LogoutResponse (this
// client never asks for one), and after the keep-alive time-out when the
// log-in stays unanswered, a frame stays incomplete, or no keep-alive is
// answered while nothing at all comes.
//
// Sent messages stay in the pending list until the server acknowledges them.
// Those not acknowledged when a connection is lost (also those typed while it
// was down) are sent again, in order and with their sequence, after the next
// successful chat login.

#include "account/chat_login.h"
#include "chat/chat_database.h"
#include "chat/chat_http_request.h"
#include "chat/chat_json.h"
#include "chat/conversation_memory.h"
#include "chat/notifications_database.h"
#include "chat/tcp_client.h"
#include "foundation/message_bus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The intervals before the time scale.
struct chat_client_worker_timing : ferrow::tcp_client::timing {
  // No keep-alive answer and nothing delivered for this long: the
  // connection is taken as lost. Also the connection's stall time-out: a
  // log-in unanswered, or a frame left incomplete, this long ends it (the
  // base's stall_timeout is set from this one).
  std::chrono::milliseconds keepalive_timeout{300001};
};

class chat_client_worker : public ferrow::tcp_client, public ChatLogin {
 public:
  struct hooks {
    // The client region id of the settings (0 unknown, 1 to 5).
    std::function<std::int32_t()> region;
    // The app object of the game library for an app id, or nothing.
    chat_json::app_lookup apps;
  };
  using timing = chat_client_worker_timing;
  // The most sent messages kept waiting for an acknowledgement; the oldest
  // goes first beyond it.
  static constexpr std::size_t kMaxPending = 10000;
  // The most notifications listed (and so stored); the oldest goes first
  // beyond it. A start lists only the newest 32 of the store anyway.
  static constexpr std::size_t kMaxNotifications = 1000;
  // The longest text of a chat message, and of a notification's texts
  // together, taken from the server or sent: larger ones are refused (one
  // log line per interval with the count). Chat clients send a few thousand
  // characters at most (the store's column is declared for 2,048); this
  // leaves room for many times that, while a crowd of senders can hold only
  // bounded memory in the queues between the connection and the interface.
  static constexpr std::size_t kMaxMessageBytes = 64u << 10;
  // How long one listing of the notifications may spend asking for unknown
  // senders' profiles (before the time scale); past it the rest go out
  // without a sender.
  static constexpr std::chrono::milliseconds kProfileLookupBudget{2000};

  chat_client_worker(Trel::bus::ravo_bus& bus, hooks hooks, timing times);
  chat_client_worker(Trel::bus::ravo_bus& bus, hooks hooks) : chat_client_worker(bus, std::move(hooks), timing{}) {}
  ~chat_client_worker() override;

  // The process's worker: made on `bus`, its handlers registered (init), and
  // each change of its connection posted there: kChatConnectionChanged with
  // the new state, kChatSocketClosed with false when the socket closes.
  static std::shared_ptr<chat_client_worker> make_for_bus(Trel::bus::ravo_bus& bus, hooks hooks,
                                                          timing times = {});

  // ChatLogin
  void Start(const Credentials& credentials) override;
  void Stop() override;

  // tcp_client
  void init() override;
  void keepalive() override;
  void on_disconnected() override;
  void on_connect_result(bool connected) override;
  std::pair<std::string, int> get_server_address() override;

  void load_recent_sessions();
  void load_notifications();

  // The bodies of the bus handlers.
  void send_chat_message(std::uint64_t toRavoId, const std::string& content);
  void send_feed(chat::UserFeedType type, std::uint64_t appId);
  std::string notifications_json();
  std::string handle_notification(std::uint64_t id, const std::string& option);
  std::string befriend(std::uint64_t toRavoId, const std::string& content);
  bool remark_name(std::uint64_t friendId, const std::string& remark);
  bool delete_friend(std::uint64_t friendId);

  static const char* befriend_result_name(befriend_request_result result);

 private:
  using message_ptr = std::shared_ptr<chat::UserChatMessage>;
  using notification_ptr = std::shared_ptr<chat::PushNotificationMessage>;

  void register_reponse_notification_handler();
  void send_message(const google::protobuf::Message& message);
  void on_login_response(const std::shared_ptr<chat::LoginResponse>& r);
  void on_acknowledgement(const std::shared_ptr<chat::UserChatMessageResopnse>& r);
  void on_chat_message(const message_ptr& m);
  void on_notification(const notification_ptr& n);
  void take_notifications(const std::vector<notification_ptr>& batch);
  void on_feed(const std::shared_ptr<chat::UserFeedMessage>& f);
  void open_conversation(std::uint64_t friendId);  // expects mutex_ held
  void trim_notifications();                       // expects mutex_ held

  Trel::bus::ravo_bus& bus_;
  const hooks hooks_;
  const std::chrono::milliseconds keepalive_timeout_;

  std::atomic<std::int32_t> sequence_{0};
  std::atomic<bool> login_pending_{false};
  persona_cache personas_;

  std::mutex mutex_;
  std::unique_ptr<chat_database> chat_store_;
  std::unique_ptr<notifications_database> notification_store_;
  std::vector<notification_ptr> notifications_;
  conversation_memory conversations_;  // the newest of each, the store has all
  std::map<std::uint64_t, std::list<message_ptr>> pending_;  // by from_client; this client sends with 0
  chat::LoginResponse login_response_;
  std::string data_folder_;
  std::string login_name_;
  std::string password_;
  std::uint64_t user_number_ = 0;
  std::chrono::steady_clock::time_point keepalive_mark_;  // "keeplive"
};
