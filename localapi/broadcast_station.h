#pragma once
// The event push to the user-interface program.
//
// The UI registers listener addresses ("/listener"); every UI event heard on
// the bus is sent as an HTTP POST of a JSON body to each address followed by
// the event's route ("/installAppFinish", ...). The raising thread only
// queues the push: one push worker per station sends the queued events one
// after another, in the order they were raised, to the addresses in byte
// order. A queue that a dead listener lets grow keeps the newest
// kMaxQueuedPushes events and drops the oldest.
//
//   broadcast_station::hooks hooks;
//   hooks.app_json = [](unsigned long long id) { ... the library's app JSON, or nothing };
//   hooks.start_watchdog = [](auto addresses) { ... start the network watchdog };
//   auto station = std::make_shared<broadcast_station>(std::move(hooks));

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "foundation/message_bus.h"

class broadcast_station {
 public:
  // At most this many pushes wait for the worker.
  static constexpr std::size_t kMaxQueuedPushes = 1000;
  // Listener addresses kept at once, and the longest one taken: every event
  // goes to each, one after another.
  static constexpr std::size_t kMaxListeners = 32;
  static constexpr std::size_t kMaxListenerAddressLength = 2048;

  // What the station needs of components built after it.
  struct hooks {
    // The JSON record of an app (the library's record, without refetch), or
    // nothing when the library has none.
    std::function<std::optional<std::string>(unsigned long long)> app_json;
    // The JSON text of a download task.
    std::function<std::string(const std::shared_ptr<DownloadTaskInfo>&)> task_json;
    // The converters of the chat component. An empty notification text is not pushed.
    std::function<std::string(std::shared_ptr<chat::UserChatMessage>, std::shared_ptr<chat::PersonaInformation>)>
        chat_message_json;
    std::function<std::string(std::shared_ptr<chat::PushNotificationMessage>,
                              std::shared_ptr<chat::PersonaInformation>)>
        notification_json;
    std::function<std::string(std::shared_ptr<chat::UserFeedMessage>, std::shared_ptr<chat::PersonaInformation>)>
        feed_json;
    // Sends one push and ignores the reply; Trel::request::post when empty.
    std::function<void(const std::string& url, const std::string& body)> send;
    // Creates and starts the network watchdog over the listener addresses.
    std::function<void(std::function<std::set<std::string>()>)> start_watchdog;
  };

  // Registers the listener handlers, subscribes the UI events under
  // "broadcast", starts the push worker, then the watchdog. The bus keeps
  // those registrations for good, so the station lives as long as the bus
  // delivers to it (in the client core: the whole process).
  explicit broadcast_station(hooks hooks = {}, Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());
  ~broadcast_station();
  broadcast_station(const broadcast_station&) = delete;
  broadcast_station& operator=(const broadcast_station&) = delete;

  // kAddListener: "1", or "0" for an address that is not http on a loopback
  // name with a port (events must not leave the machine), one longer than
  // kMaxListenerAddressLength, or a new one when kMaxListeners are kept.
  std::string add_listener(std::string address);
  // kRemoveListener: drops the address if present, asks the client to quit, "1".
  std::string remove_listener(std::string address);

  // Queues one push of the body to every listener; returns at once.
  void broadcast(std::string route, std::string body);
  // "/cmdline" with {"app":<app JSON or {}>,"cmd":<command>}; command 0 sends nothing.
  void broadcast_cmdline(int command, unsigned long long appId);

  std::set<std::string> listener_snapshot() const;

  // Waits until every push queued so far has been sent (or dropped).
  void drain();
  // Ends the push worker; pushes still queued are dropped. Safe to repeat.
  void stop();

 private:
  struct push_job {
    std::string route;
    std::set<std::string> addresses;
    // Makes the body on the push worker, so that an app lookup never holds
    // the bus; nothing means the event is not pushed.
    std::function<std::optional<std::string>()> body;
  };

  void subscribe_events();
  void enqueue(std::string route, std::function<std::optional<std::string>()> body);
  // An app event: the body from the app's JSON, pushed only when the app has a record.
  void app_event(std::string route, unsigned long long appId, std::function<std::string(const std::string&)> format);
  void run_pushes();
  std::optional<std::string> app_json(unsigned long long appId) const;

  hooks hooks_;
  Trel::bus::ravo_bus& bus_;

  mutable std::mutex listeners_mutex_;  // guards listeners_ only
  std::set<std::string> listeners_;

  std::mutex queue_mutex_;  // guards queue_, busy_, stopping_; never held with listeners_mutex_
  std::condition_variable queue_changed_;
  std::deque<push_job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;  // last: started once everything above exists
};
