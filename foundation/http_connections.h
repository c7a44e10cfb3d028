#pragma once
// The connections of the HTTP server core, kept on its loop thread: how many
// are open, how long each has gone without completing a request, and whether
// its peer may be served. libevent's evhttp owns the connections; this list
// only watches them, through the bufferevent it makes for each one.
//
// What it bounds: at most `cap` connections (a new one closes the one that
// has waited longest; a burst is not accepted past the cap before that),
// none held longer than the idle time-out without a complete request, and an
// accept loop that pauses instead of spinning when the process runs out of
// descriptors.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evconnlistener;
struct evhttp;

namespace Trel {

class http_connections {
 public:
  using clock = std::chrono::steady_clock;

  // cap 0: half the descriptor limit, at most 1024.
  http_connections(std::size_t cap, std::chrono::milliseconds idle_timeout, std::function<bool(int)> admit_peer);
  ~http_connections();
  http_connections(const http_connections&) = delete;
  http_connections& operator=(const http_connections&) = delete;

  // Sets the list up on the loop: evhttp makes each connection's
  // bufferevent through it, the sweep timer runs, and accept errors pause
  // the listener instead of being retried at once.
  bool attach(event_base* base, evhttp* http, evconnlistener* listener);
  // Lets go of every connection; after evhttp_free, before event_base_free.
  void detach();

  // For one request of the connection behind `bev`: false when its peer is
  // refused. Marks the connection busy until finished() is called.
  bool admit(bufferevent* bev);
  // The request of that connection is answered: its idle time starts again.
  void finished(bufferevent* bev);

  std::size_t open() const { return open_count_.load(); }
  std::size_t cap() const { return cap_; }

 private:
  struct connection {
    int fd = -1;
    clock::time_point since;  // opened, or its last request answered
    std::uint64_t order = 0;  // of arrival: among connections taken at once, the first is oldest
    int verdict = -1;         // -1 not asked yet, 0 refused, 1 served
    bool busy = false;        // a request is being answered
  };

  static bufferevent* make_bufferevent(event_base* base, void* self);
  static void on_accept_error(evconnlistener* listener, void* http);
  static void pause_accepting(evconnlistener* listener, int error);
  void take_new();
  void prune();
  void close_connection(bufferevent* bev, connection& c);
  void evict_oldest();
  void sweep();

  const std::size_t cap_;
  const std::chrono::milliseconds idle_timeout_;
  const std::function<bool(int)> admit_peer_;

  event_base* base_ = nullptr;
  evconnlistener* listener_ = nullptr;
  event* take_event_ = nullptr;    // takes the connections made since
  event* sweep_event_ = nullptr;   // closes connections past the idle time
  event* resume_event_ = nullptr;  // accepts again after a pause
  bool held_at_cap_ = false;        // accepting waits for take_new to make room
  bool out_of_descriptors_ = false;  // accepting waits for resume_event_
  bool pause_logged_ = false;
  clock::time_point pause_logged_at_{};

  std::vector<bufferevent*> new_;  // made by evhttp, not yet looked at
  // Each holds a reference of its bufferevent, so a pointer here can never
  // name a later connection.
  std::unordered_map<bufferevent*, connection> connections_;
  std::uint64_t arrivals_ = 0;
  std::atomic<std::size_t> open_count_{0};
};

}  // namespace Trel
