#pragma once
// The event push to the user-interface program.
//
// The UI registers listener addresses ("/listener"); every UI event heard on
// the bus is sent as an HTTP POST of a JSON body to each address followed by
// the event's route ("/installAppFinish", ...). The raising thread only
// queues the push: the station's sequence sends the queued events one after
// another, in the order they were raised, to the addresses in byte order. A
// queue that a dead or slow listener lets grow keeps the newest
// kMaxQueuedPushes events, holding at most kMaxQueuedPushBytes, and drops the
// oldest: the raising thread (a bus worker) never waits for the network. The log says when dropping starts,
// how many were dropped every kDropReportInterval while it goes on, and the
// total once the sequence has caught up; never a line per event.
//
// The bound is the station's own: the waiting pushes sit in a small hand-off
// queue that the raising threads fill and that one task at a time on the
// sequence empties, a push per task. The sending belongs to the sequence.
//
// What the station needs of the components built after it comes through one
// small interface per part (the games library, the download engine, the chat
// component, the network watchdog), wired by the client core. A part left
// unwired is a null pointer in `parts`, and an event that needs it is not
// pushed; the log names the missing part.
//
//   broadcast_station::parts parts;
//   parts.apps = &library_records;     // a broadcast_station::app_records
//   parts.watchdog = &watchdog_starter; // a broadcast_station::listener_watch
//   auto station = std::make_shared<broadcast_station>(parts);

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/message_bus.h"
#include "foundation/sequence.h"

class broadcast_station {
 public:
  // At most this many pushes wait for the worker.
  static constexpr std::size_t kMaxQueuedPushes = 1000;
  // At most this many bytes of bodies (or of what a body is made from) wait:
  // a thousand chat messages of the largest size would take hundreds of MiB.
  static constexpr std::size_t kMaxQueuedPushBytes = 16u << 20;
  // While events are being dropped, a line with the count at most this often.
  static constexpr std::chrono::seconds kDropReportInterval{10};
  // Listener addresses kept at once, and the longest one taken: every event
  // goes to each, one after another.
  static constexpr std::size_t kMaxListeners = 32;
  static constexpr std::size_t kMaxListenerAddressLength = 2048;

  // The games library: the JSON record of an app (without refetch), or
  // nothing when the library has none.
  class app_records {
   public:
    virtual ~app_records() = default;
    virtual std::optional<std::string> app_json(unsigned long long app_id) const = 0;
  };
  // The download engine: the JSON text of a download task.
  class task_reports {
   public:
    virtual ~task_reports() = default;
    virtual std::string task_json(const std::shared_ptr<DownloadTaskInfo>& task) const = 0;
  };
  // The chat component's converters. An empty notification text is not pushed.
  class chat_texts {
   public:
    virtual ~chat_texts() = default;
    virtual std::string chat_message_json(std::shared_ptr<chat::UserChatMessage> message,
                                          std::shared_ptr<chat::PersonaInformation> from) const = 0;
    virtual std::string notification_json(std::shared_ptr<chat::PushNotificationMessage> note,
                                          std::shared_ptr<chat::PersonaInformation> from) const = 0;
    virtual std::string feed_json(std::shared_ptr<chat::UserFeedMessage> feed,
                                  std::shared_ptr<chat::PersonaInformation> from) const = 0;
  };
  // Sends one push and ignores the reply.
  class push_sender {
   public:
    virtual ~push_sender() = default;
    virtual void send(const std::string& url, const std::string& body) = 0;
  };
  // The network watchdog, created and started over the listener addresses.
  class listener_watch {
   public:
    virtual ~listener_watch() = default;
    virtual void watch_listeners(std::function<std::set<std::string>()> addresses) = 0;
  };

  // The parts the station is wired to; each outlives the station (or its
  // stop()). Null: the part is not there.
  struct parts {
    const app_records* apps = nullptr;
    const task_reports* tasks = nullptr;
    const chat_texts* chat = nullptr;
    push_sender* sender = nullptr;  // null: an HTTP POST (Trel::request::post)
    listener_watch* watchdog = nullptr;
  };

  // Registers the listener handlers, subscribes the UI events under
  // "broadcast", then starts the watchdog; the push sequence starts with the
  // first push. The bus keeps those registrations for good, so the station
  // lives as long as the bus delivers to it (in the client core: the whole
  // process).
  explicit broadcast_station(parts parts, Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());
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
  // Ends the push sequence after the push under way; pushes still queued
  // are dropped. Safe to repeat.
  void stop();

 private:
  struct push_job {
    std::string route;
    std::set<std::string> addresses;
    // Makes the body on the push sequence, so that an app lookup never
    // holds the bus; nothing means the event is not pushed.
    std::function<std::optional<std::string>()> body;
    // What the job holds: the body, or what the body is made from.
    std::size_t bytes = 0;
  };

  void subscribe_events();
  // `bytes`: about what the body function holds (for the queue's bound).
  void enqueue(std::string route, std::function<std::optional<std::string>()> body, std::size_t bytes = 0);
  // An app event: the body from the app's JSON, pushed only when the app has a record.
  void app_event(std::string route, unsigned long long appId, std::function<std::string(const std::string&)> format);
  // One task of the sequence: sends the oldest waiting push, and posts
  // itself again while more wait.
  void push_next();
  std::optional<std::string> app_json(unsigned long long appId) const;
  // Logs, once per station and part, that an event was not pushed because
  // the part it needs is not wired; false when it is.
  bool missing(const void* part, std::atomic<bool>& told, const char* what, const std::string& route) const;
  void send(const std::string& url, const std::string& body);

  parts parts_;
  mutable std::atomic<bool> told_apps_{false}, told_tasks_{false}, told_chat_{false};
  Trel::bus::ravo_bus& bus_;

  mutable std::mutex listeners_mutex_;  // guards listeners_ only
  std::set<std::string> listeners_;

  // The hand-off to the sequence. Only the queue's own bookkeeping happens
  // under it: the sending runs without it.
  std::mutex queue_mutex_;  // guards the members down to stopping_; never held with listeners_mutex_
  std::deque<push_job> queue_;  // waiting, not yet taken by push_next
  std::size_t queued_bytes_ = 0;  // the sum of their bytes
  bool push_posted_ = false;    // a push_next is on the sequence and will take the queue's front
  // Dropped since the queue was last empty; the time of the last line about
  // them, none when nothing has been dropped since.
  std::size_t dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> drop_reported_;
  bool stopping_ = false;
  Trel::sequence pushes_{"broadcast"};  // last: stopped first
};
