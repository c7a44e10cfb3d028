#include "chat/chat_client_worker.h"

#include "chat/detail/repeated_warning.h"
#include "chat/frame_codec.h"
#include "foundation/deployment.h"
#include "foundation/log.h"
#include "foundation/url.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <string_view>
#include <unordered_set>

namespace {

constexpr char kLog[] = "chat";
constexpr char kSubscriber[] = "chatworker";
// What the numbers of a chat message or a notification take beside its texts, with room to spare.
constexpr std::size_t kOtherFieldsBytes = 1024;

bool stored_always(int type) {
  return type == chat::BeFriend_Notification || type == chat::NewFriend_Notification ||
         type == chat::BeFriend_Succeed_Notification || type == 70;
}

bool stored_with_app(int type) { return (type >= 30 && type <= 33) || type == 50; }

void decode_texts(chat::PushNotificationMessage& n) {
  n.set_summary(Trel::url_decode(n.summary()));
  n.set_url(Trel::url_decode(n.url()));
  n.set_content(Trel::url_decode(n.content()));
}

chat::ClientRegion region_of(std::int32_t id) {
  switch (id) {
    case 3:
      return chat::TaiwanClient;
    case 0:
    case 1:
    case 2:
    case 4:
      return chat::MainlandClient;
    default:
      return chat::OTHERClient;  // left unset: 0 on the wire
  }
}

// What a hostile server can send without pause: a line per interval, with the count.
chat_store::repeated_warning& refusals() {
  static chat_store::repeated_warning lines(kLog);
  return lines;
}

// False, with a line now and then, for a message from the server too large
// to take: its texts over the limit, or the whole of it over that and what its
// numbers take (fields this client does not know are kept with it). Asked
// before anything is looked up or kept for the message.
bool fits(const google::protobuf::Message& m, std::size_t texts, std::string_view what, std::uint64_t from) {
  constexpr std::size_t limit = chat_client_worker::kMaxMessageBytes;
  const std::size_t whole = m.ByteSizeLong();
  if (texts <= limit && whole <= limit + kOtherFieldsBytes) return true;
  refusals().note(fmt::format("refused {} of {} bytes from {} (at most {} of text are taken)", what, whole, from, limit));
  return false;
}

std::size_t texts_of(const chat::PushNotificationMessage& n) {
  return n.summary().size() + n.url().size() + n.content().size();
}

struct worker_slot {
  std::mutex mutex;
  std::weak_ptr<chat_client_worker> worker;
};

// The slot of a bus's current worker; one per bus for the process's life.
std::shared_ptr<worker_slot> current_worker_slot(Trel::bus::ravo_bus& bus) {
  static std::mutex mutex;
  static std::map<Trel::bus::ravo_bus*, std::shared_ptr<worker_slot>> slots;
  std::lock_guard lock(mutex);
  auto& slot = slots[&bus];
  if (!slot) slot = std::make_shared<worker_slot>();
  return slot;
}

// A frame left incomplete, or a log-in left unanswered, is given as long as
// a keep-alive answer.
ferrow::tcp_client::timing connection_timing(const chat_client_worker_timing& times) {
  ferrow::tcp_client::timing t = times;
  t.stall_timeout = times.keepalive_timeout;
  return t;
}

}  // namespace

chat_client_worker::chat_client_worker(Trel::bus::ravo_bus& bus, hooks hooks, timing times)
    : ferrow::tcp_client(connection_timing(times)),
      bus_(bus),
      hooks_(std::move(hooks)),
      keepalive_timeout_(Trel::scaled(times.keepalive_timeout)),
      keepalive_mark_(std::chrono::steady_clock::now()) {}

chat_client_worker::~chat_client_worker() { shutdown(); }

std::shared_ptr<chat_client_worker> chat_client_worker::make_for_bus(Trel::bus::ravo_bus& bus, hooks hooks,
                                                                     timing times) {
  auto worker = std::make_shared<chat_client_worker>(bus, std::move(hooks), times);
  worker->init();
  Trel::bus::ravo_bus* on = &bus;
  worker->set_connection_callback([on](bool connected) { Trel::bus::post<kChatConnectionChanged>(*on, connected); });
  worker->set_close_callback([on](bool) { Trel::bus::post<kChatSocketClosed>(*on, false); });
  return worker;
}

const char* chat_client_worker::befriend_result_name(befriend_request_result result) {
  static constexpr const char* names[] = {"request_succeed", "request_failed", "user_not_found", "befriend_myself",
                                          "he_is_your_friend"};
  const auto index = static_cast<std::size_t>(result);
  return index < std::size(names) ? names[index] : names[1];
}

void chat_client_worker::init() {
  register_reponse_notification_handler();
  // A bus keeps the first handler of a number for its life: the handlers
  // reach the bus's current worker through its slot, so a later worker (a
  // test's, a replaced one) takes over and one that is gone is not called.
  const auto slot = current_worker_slot(bus_);
  {
    std::lock_guard lock(slot->mutex);
    slot->worker = std::static_pointer_cast<chat_client_worker>(shared_from_this());
  }
  auto current = [slot] {
    std::lock_guard lock(slot->mutex);
    return slot->worker.lock();
  };
  auto with = [current](auto fallback, auto body) {
    return [current, fallback, body](auto... args) {
      if (auto self = current()) return body(*self, args...);
      return fallback;
    };
  };
  using namespace Trel::bus;
  subscribe<kAppStart>(
      bus_, [current](unsigned long long appId, long long) {
        if (auto self = current()) self->send_feed(chat::User_RunApp, appId);
      },
      kSubscriber);
  subscribe<kAppQuit>(
      bus_, [current](unsigned long long appId) {
        if (auto self = current()) self->send_feed(chat::User_QuitApp, appId);
      },
      kSubscriber);
  register_handler<kGetNotifications>(
      bus_, std::function<std::string()>(with(std::string("[]"), [](chat_client_worker& w) { return w.notifications_json(); })));
  register_handler<kHandleNotification>(
      bus_, std::function<std::string(unsigned long long, std::string)>(
                with(std::string("[]"), [](chat_client_worker& w, unsigned long long id, std::string option) {
                  return w.handle_notification(id, option);
                })));
  // The name is quoted: the local API wraps the reply as a JSON value.
  register_handler<kBefriend>(
      bus_, std::function<std::string(unsigned long long, std::string)>(
                with(std::string("\"request_failed\""), [](chat_client_worker& w, unsigned long long to, std::string content) {
                  return "\"" + w.befriend(to, content) + "\"";
                })));
  register_handler<kRemarkName>(
      bus_, std::function<bool(unsigned long long, std::string)>(
                with(false, [](chat_client_worker& w, unsigned long long id, std::string remark) {
                  return w.remark_name(id, remark);
                })));
  register_handler<kDeleteFriend>(
      bus_, std::function<bool(unsigned long long)>(
                with(false, [](chat_client_worker& w, unsigned long long id) { return w.delete_friend(id); })));
  register_handler<kGetFriendsList>(bus_, [] { return std::string("[]"); });
  subscribe<kSendChatMessage>(
      bus_, [current](unsigned long long to, std::string content) {
        if (auto self = current()) self->send_chat_message(to, content);
      },
      kSubscriber);
}

void chat_client_worker::register_reponse_notification_handler() {
  dispatcher.register_handler<chat::LoginResponse>([this](const auto& r) { on_login_response(r); });
  dispatcher.register_handler<chat::LogoutResponse>([this](const auto&) {
    {
      std::lock_guard lock(mutex_);
      login_response_.Clear();
    }
    // This client never asks to be logged out. Logged out, the connection
    // would carry keep-alives and nothing the user sends: it is left, and the
    // next one logs in again and sends what waits.
    handle_error("the chat server logged the client out unasked");
  });
  dispatcher.register_handler<chat::UserChatMessageResopnse>([this](const auto& r) { on_acknowledgement(r); });
  dispatcher.register_handler<chat::GetFriendsResponse>([](const auto&) {});
  dispatcher.register_handler<chat::UserChatMessage>([this](const auto& m) { on_chat_message(m); });
  dispatcher.register_handler<chat::PushNotificationMessage>([this](const auto& n) { on_notification(n); });
  dispatcher.register_handler<chat::UserFeedMessage>([this](const auto& f) { on_feed(f); });
  dispatcher.register_handler<chat::KeepaliveResponse>([this](const auto&) {
    std::lock_guard lock(mutex_);
    keepalive_mark_ = std::chrono::steady_clock::now();
  });
}

void chat_client_worker::send_message(const google::protobuf::Message& message) {
  std::string frame = ferrow::protobuf::encode(message);
  if (!frame.empty()) send(std::move(frame));
}

// --- ChatLogin ---------------------------------------------------------------

void chat_client_worker::Start(const Credentials& credentials) {
  {
    std::lock_guard lock(mutex_);
    login_name_ = credentials.userName;
    password_ = credentials.passwordDigest;
    user_number_ = credentials.ravoId;
    data_folder_ = credentials.dataFolder;
    login_response_.Clear();
  }
  login_pending_ = false;
  load_recent_sessions();
  load_notifications();
  connect();
  start_keepalive();
}

void chat_client_worker::Stop() {
  {
    std::lock_guard lock(mutex_);
    login_name_.clear();
    password_.clear();
    login_response_.Clear();
  }
  close();
}

// --- connection slots ----------------------------------------------------------

std::pair<std::string, int> chat_client_worker::get_server_address() {
  std::string host;
  int port = 0;
  if (chat_http_request::request_automatic_server(host, port)) return {host, port};
  host.clear();
  port = 0;
  chat_http_request::request_chat_server(host, port);
  return {host, port};
}

void chat_client_worker::on_connect_result(bool connected) {
  if (!connected || !is_connected() || login_pending_) return;
  chat::LoginRequest request;
  {
    std::lock_guard lock(mutex_);
    if (login_name_.empty() || password_.empty()) return;
    request.set_passport(login_name_);
    // The peer takes the password digest over this plain connection; it has no other login.
    request.set_password(password_);
  }
  request.set_host_name(local_host_name());
  const std::int32_t region = hooks_.region ? hooks_.region() : 0;
  if (region >= 0 && region <= 4) request.set_region(region_of(region));
  login_pending_ = true;
  send_message(request);
  // Unanswered, the connection would stay logged out with the user's
  // messages waiting: it is left after the time-out, and the next one logs
  // in again.
  await_answer("the log-in");
}

void chat_client_worker::on_disconnected() {
  // A login request whose answer was lost must not block the next login.
  login_pending_ = false;
  std::lock_guard lock(mutex_);
  login_response_.Clear();
}

void chat_client_worker::keepalive() {
  const std::int32_t n = sequence_++;
  chat::KeepaliveRequest request;
  request.set_sequence(n);
  bool user = false;
  bool timed_out = false;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    request.set_ravo_id(login_response_.ravo_id());
    user = user_number_ != 0 && !login_name_.empty();
    if (now - keepalive_mark_ >= keepalive_timeout_) {
      keepalive_mark_ = now;
      timed_out = true;
    }
  }
  request.set_host_name(local_host_name());
  send_message(request);
  if (n % 10 == 0 && user) {
    chat_http_request::notification_list unpushed;
    chat_http_request::requeset_unpushed_notification(unpushed);
    chat_http_request::mark_notifications_pushed(unpushed);
    take_notifications(unpushed);
  }
  if (timed_out) {
    Trel::bus::post<kChatKeepaliveTimeout>(bus_, 0);
    // A half-open connection answers nothing: connect again. One that still
    // delivers is only behind: the answer waits in what this client has yet
    // to read (a flood it takes at its own pace), and dropping it would lose
    // what the server sent.
    if (is_connected() && now - last_input() >= keepalive_timeout_)
      handle_error(fmt::format("no keep-alive answer and nothing delivered for {:g} s",
                               std::chrono::duration<double>(keepalive_timeout_).count()));
  }
}

// --- what the server sends --------------------------------------------------------

void chat_client_worker::on_login_response(const std::shared_ptr<chat::LoginResponse>& r) {
  login_pending_ = false;
  answer_arrived();
  if (!r->is_succeed()) {
    Trel::log::warning(kLog, "the chat server refused the login");
    std::lock_guard lock(mutex_);
    login_response_.set_is_succeed(false);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    login_response_ = *r;
    keepalive_mark_ = std::chrono::steady_clock::now();
    // What was typed while the connection was down, and what a lost
    // connection left unacknowledged, goes out now, in order. Under the same
    // lock as the login's answer: a message typed meanwhile is either among
    // these or sent by its own call, never both, and never before them.
    for (const auto& m : pending_[0]) send_message(*m);
  }
  Trel::log::info(kLog, "logged in to the chat server");
  personas_.refresh_friends();
}

void chat_client_worker::on_acknowledgement(const std::shared_ptr<chat::UserChatMessageResopnse>& r) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(r->from_client());
  if (found == pending_.end()) return;
  auto& list = found->second;
  auto it = std::find_if(list.begin(), list.end(), [&](const message_ptr& m) { return m->sequence() == r->sequence(); });
  if (it == list.end()) return;
  message_ptr m = *it;
  list.erase(it);
  if (!r->is_succeed()) {
    Trel::log::warning(kLog, "the chat server refused message {}", r->sequence());
    return;
  }
  m->set_id(r->id());
  if (chat_store_) chat_store_->insert_chat_message(m);
}

// Stored and posted here, on the I/O thread, before the next frame is read:
// while the store or the bus's bounded queue is slow, the socket is not read
// and TCP holds the server back, so a server sending without pause can make
// the client neither drop a message on its way to the store nor queue them
// without end. (The push to the user interface may drop the oldest; the
// store has every message.)
void chat_client_worker::on_chat_message(const message_ptr& m) {
  if (!m || !fits(*m, m->content().size(), "a chat message", m->sender_ravo_id())) return;
  auto persona = personas_.get_persona(m->sender_ravo_id());
  {
    std::lock_guard lock(mutex_);
    conversations_.append(m->sender_ravo_id(), m);
    if (chat_store_) chat_store_->insert_chat_message(m);
  }
  // Posted also without a profile: the user interface shows the message with
  // an empty sender rather than never.
  Trel::bus::post<kChatMessage>(bus_, m, persona);
}

void chat_client_worker::on_notification(const notification_ptr& n) { take_notifications({n}); }

// In order, as pushed by the server: listed and stored under one lock with
// one save for the batch (a long poll would otherwise write the whole list
// once per entry), then shown.
void chat_client_worker::take_notifications(const std::vector<notification_ptr>& batch) {
  std::vector<notification_ptr> shown;
  shown.reserve(batch.size());
  for (const auto& n : batch) {
    if (!n || !fits(*n, texts_of(*n), "a notification", n->from_ravo_id())) continue;
    decode_texts(*n);
    // An app's notification without its app is neither kept nor shown.
    if (stored_with_app(n->notify_type()) && n->app_id() == 0) continue;
    shown.push_back(n);
  }
  if (shown.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // One entry per id, wherever the earlier one stands: the store keeps one
    // row per id, the later replacing the earlier, so a second entry would
    // overwrite the user's answer to the first ("yes" marks it read) with
    // the unanswered repeat, and the list would show what the store has not.
    // A repeat is still shown to the interface below.
    std::unordered_set<std::uint64_t> listed;
    for (const auto& n : notifications_) listed.insert(n->id());
    bool changed = false;
    for (const auto& n : shown) {
      const int type = n->notify_type();
      if ((stored_always(type) || stored_with_app(type)) && listed.insert(n->id()).second) {
        notifications_.push_back(n);
        changed = true;
      }
    }
    if (changed) {
      trim_notifications();
      if (notification_store_) notification_store_->save_all(notifications_);
    }
  }
  for (const auto& n : shown) {
    chat_http_request::persona_ptr persona;
    switch (n->notify_type()) {
      case chat::BeFriend_Notification:
        persona = personas_.get_persona(n->from_ravo_id());
        break;
      case chat::NewFriend_Notification:
      case chat::BeFriend_Succeed_Notification:
        personas_.add_friend(n->from_ravo_id());
        persona = personas_.get_persona(n->from_ravo_id());
        break;
      case chat::Sever_Friendship_Notification:
        personas_.remove_friend(n->from_ravo_id());
        persona = personas_.get_persona(n->from_ravo_id());
        break;
      default:
        break;
    }
    Trel::bus::post<kPushNotification>(bus_, n, persona);
  }
}

void chat_client_worker::on_feed(const std::shared_ptr<chat::UserFeedMessage>& f) {
  if (!f || !fits(*f, f->param().size(), "a feed", f->user_ravo_id())) return;
  if (f->feed_type() == chat::User_Modify_His_Account_Data) personas_.put(request_userdata(f->user_ravo_id()));
  Trel::bus::post<kFriendFeed>(bus_, f, personas_.get_persona(f->user_ravo_id()));
}

// --- what the user does -----------------------------------------------------------

void chat_client_worker::send_chat_message(std::uint64_t toRavoId, const std::string& content) {
  if (toRavoId == 0) {
    // A body without a usable "toRavoId": there is nobody to send it to.
    Trel::log::warning(kLog, "a chat message without a receiver is not sent");
    return;
  }
  if (content.size() > kMaxMessageBytes) {
    // A peer would refuse it as this client refuses one.
    Trel::log::warning(kLog, "a chat message of {} bytes to {} is not sent (at most {} are)", content.size(), toRavoId,
                       kMaxMessageBytes);
    return;
  }
  auto m = std::make_shared<chat::UserChatMessage>();
  m->set_sequence(sequence_++);
  m->set_message_type(chat::ChatNormalMessage);
  m->set_receiver_ravo_id(toRavoId);
  m->set_content(content);
  m->set_timestamp(static_cast<std::int64_t>(std::time(nullptr)));
  std::lock_guard lock(mutex_);
  // The user the last log-in handed over (ChatLogin::Start).
  m->set_sender_ravo_id(user_number_);
  conversations_.append(toRavoId, m);
  auto& pending = pending_[0];
  pending.push_back(m);
  if (pending.size() > kMaxPending) {
    Trel::log::warning(kLog, "too many unacknowledged messages; the oldest is given up");
    pending.pop_front();
  }
  if (login_response_.is_succeed()) send_message(*m);
}

void chat_client_worker::send_feed(chat::UserFeedType type, std::uint64_t appId) {
  chat::UserFeedMessage feed;
  feed.set_feed_type(type);
  feed.set_app_id(appId);
  send_message(feed);
}

std::string chat_client_worker::notifications_json() {
  std::vector<notification_ptr> copies;
  {
    std::lock_guard lock(mutex_);
    for (const auto& n : notifications_) copies.push_back(std::make_shared<chat::PushNotificationMessage>(*n));
  }
  // The listing answers on the local API's thread under the bus's call lock:
  // each sender is asked for once, and only within a time budget, so that a
  // slow or failing profile service holds it for about one request, not one
  // (of up to three attempts) per listed notification.
  const auto until = std::chrono::steady_clock::now() + Trel::scaled(kProfileLookupBudget);
  std::map<std::uint64_t, chat_http_request::persona_ptr> asked;
  std::vector<chat_http_request::persona_ptr> personas;
  personas.reserve(copies.size());
  for (const auto& n : copies) {
    const std::uint64_t sender = n->from_ravo_id();
    auto persona = personas_.known_persona(sender);
    if (!persona && sender != 0) {
      if (auto found = asked.find(sender); found != asked.end()) {
        persona = found->second;
      } else if (std::chrono::steady_clock::now() < until) {
        persona = asked[sender] = personas_.get_persona(sender);
      }
    }
    personas.push_back(std::move(persona));
  }
  return chat_json::push_notification_messages_to_json(copies, personas, hooks_.apps);
}

std::string chat_client_worker::handle_notification(std::uint64_t id, const std::string& option) {
  auto find = [&] {
    return std::find_if(notifications_.begin(), notifications_.end(),
                        [&](const notification_ptr& n) { return n->id() == id; });
  };
  if (option == "yes") {
    int type = -1;
    {
      std::lock_guard lock(mutex_);
      if (auto it = find(); it != notifications_.end()) type = (*it)->notify_type();
    }
    if (type >= 0) {
      // The web request runs outside the lock; the change and the save under it.
      const bool result = type == chat::BeFriend_Notification && chat_http_request::allow_befriend(id);
      std::lock_guard lock(mutex_);
      if (auto it = find(); it != notifications_.end()) {
        (*it)->set_is_read(true);
        (*it)->set_is_user_processed(result);
        if (notification_store_) notification_store_->save_all(notifications_);
      }
    }
  } else if (option == "no") {
    std::lock_guard lock(mutex_);
    if (notification_store_) notification_store_->delete_by_id(id);
    notifications_.erase(std::remove_if(notifications_.begin(), notifications_.end(),
                                        [&](const notification_ptr& n) { return n->id() == id; }),
                         notifications_.end());
  }
  return notifications_json();
}

std::string chat_client_worker::befriend(std::uint64_t toRavoId, const std::string& content) {
  std::uint64_t self = 0;
  {
    std::lock_guard lock(mutex_);
    self = user_number_;
  }
  befriend_request_result result = befriend_request_result::request_failed;
  chat_http_request::befriend(self, toRavoId, content, result);
  return befriend_result_name(result);
}

bool chat_client_worker::remark_name(std::uint64_t friendId, const std::string& remark) {
  if (!chat_http_request::modify_friend_remarkname(friendId, remark)) return false;
  auto persona = personas_.get_persona(friendId);
  if (!persona) return false;
  auto changed = std::make_shared<chat::PersonaInformation>(*persona);
  changed->set_remark_name(remark);
  personas_.put(changed);
  return true;
}

bool chat_client_worker::delete_friend(std::uint64_t friendId) {
  if (!chat_http_request::sever_friendship(friendId)) return false;
  personas_.remove_friend(friendId);
  return true;
}

void chat_client_worker::trim_notifications() {
  if (notifications_.size() <= kMaxNotifications) return;
  const auto over = notifications_.size() - kMaxNotifications;
  Trel::log::debug(kLog, "{} oldest notifications leave the list", over);
  notifications_.erase(notifications_.begin(), notifications_.begin() + static_cast<std::ptrdiff_t>(over));
}

// --- loading at log-in ---------------------------------------------------------------

void chat_client_worker::open_conversation(std::uint64_t friendId) {
  conversations_.open(friendId, [this](auto& out, std::uint64_t id, std::size_t newest) {
    if (chat_store_) chat_store_->load_conversation(out, id, newest);
  });
}

void chat_client_worker::load_recent_sessions() {
  const auto friends = personas_.friend_ids();
  std::lock_guard lock(mutex_);
  if (!chat_store_ || chat_store_->owner() != user_number_)
    chat_store_ = std::make_unique<chat_database>(data_folder_, user_number_);
  auto ids = chat_store_->select_recent_sessions(chat::Private_Session);
  // The friend set is known only after the first friend list of this run:
  // sessions are pruned against a known set, never against an empty guess.
  if (!friends.empty()) {
    const auto before = ids.size();
    std::erase_if(ids, [&](std::uint64_t id) { return !friends.count(id); });
    if (ids.size() != before) chat_store_->save_recent_sessions(chat::Private_Session, ids);
  }
  for (std::uint64_t id : ids) open_conversation(id);
}

void chat_client_worker::load_notifications() {
  // The ids listed so far: one entry per id, the stored one (with the
  // user's answer) staying, as for a pushed notification.
  std::unordered_set<std::uint64_t> listed;
  {
    std::lock_guard lock(mutex_);
    if (!notification_store_ || notification_store_->owner() != user_number_)
      notification_store_ = std::make_unique<notifications_database>(data_folder_, user_number_);
    notification_store_->load_latest(notifications_);
    for (const auto& n : notifications_) listed.insert(n->id());
  }
  // Every entry of the reply is marked delivered; of the new ones only the
  // newest kMaxNotifications can stay listed, so only they are kept while
  // the reply is read, and only they are decoded. Each step is linear in
  // the reply, and none runs under the lock.
  std::vector<std::uint64_t> delivered;  // each id once, however often the reply names it
  std::unordered_set<std::uint64_t> marked;
  std::deque<notification_ptr> fresh;
  chat_http_request::requeset_unpushed_notification([&](std::uint64_t id, const auto& build) {
    if (marked.insert(id).second) delivered.push_back(id);
    // A repeat is dropped before anything is made of it: a reply of a few
    // ids repeated many times costs a look-up each.
    if (listed.count(id)) return;
    notification_ptr u = build();
    if (!fits(*u, texts_of(*u), "a notification", u->from_ravo_id())) return;
    listed.insert(id);
    fresh.push_back(std::move(u));
    if (fresh.size() > kMaxNotifications) fresh.pop_front();
  });
  chat_http_request::mark_notifications_pushed(delivered);
  for (const auto& u : fresh) decode_texts(*u);
  std::lock_guard lock(mutex_);
  // A notification pushed meanwhile may have listed an id of the reply.
  std::unordered_set<std::uint64_t> now;
  for (const auto& n : notifications_) now.insert(n->id());
  for (auto& u : fresh)
    if (now.insert(u->id()).second) notifications_.push_back(std::move(u));
  trim_notifications();
  if (notification_store_) notification_store_->save_all(notifications_);
}
