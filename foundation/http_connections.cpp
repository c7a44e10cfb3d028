#include "foundation/http_connections.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include "foundation/log.h"

namespace Trel {
namespace {

constexpr const char* kLog = "http";
// How long accepting pauses when the process has no descriptor left.
constexpr std::chrono::milliseconds kAcceptPause{200};
// A paused accept is logged at most this often, however long an attack lasts.
constexpr std::chrono::seconds kPauseLogInterval{60};

std::size_t default_cap() {
  rlimit limit{};
  std::size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<std::size_t>(limit.rlim_cur);
  }
  return std::clamp<std::size_t>(descriptors / 2, 8, 1024);
}

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// evhttp gives a connection's bufferevent up with bufferevent_free, which
// clears its callbacks; while evhttp serves the connection its event
// callback is always set.
bool released(bufferevent* bev) {
  bufferevent_event_cb event_cb = nullptr;
  bufferevent_getcb(bev, nullptr, nullptr, &event_cb, nullptr);
  return event_cb == nullptr;
}

// The accept error callback only gets evhttp's own argument: find the list
// through its listener.
std::mutex registry_mutex;
std::unordered_map<evconnlistener*, http_connections*>& registry() {
  static std::unordered_map<evconnlistener*, http_connections*> map;
  return map;
}

// Nothing may escape into libevent: a failure here (an allocation) only
// costs the bookkeeping of one round.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    log::error(kLog, "connection bookkeeping failed");
  }
}

}  // namespace

http_connections::http_connections(std::size_t cap, std::chrono::milliseconds idle_timeout,
                                   std::function<bool(int)> admit_peer)
    : cap_(cap == 0 ? default_cap() : cap), idle_timeout_(idle_timeout), admit_peer_(std::move(admit_peer)) {}

http_connections::~http_connections() { detach(); }

bool http_connections::attach(event_base* base, evhttp* http, evconnlistener* listener) {
  base_ = base;
  listener_ = listener;
  take_event_ = event_new(base, -1, 0, [](evutil_socket_t, short, void* self) {
    guarded([self] { static_cast<http_connections*>(self)->take_new(); });
  }, this);
  sweep_event_ = event_new(base, -1, EV_PERSIST, [](evutil_socket_t, short, void* self) {
    guarded([self] { static_cast<http_connections*>(self)->sweep(); });
  }, this);
  resume_event_ = event_new(base, -1, 0, [](evutil_socket_t, short, void* self) {
    auto* me = static_cast<http_connections*>(self);
    me->out_of_descriptors_ = false;
    if (me->listener_ != nullptr && !me->held_at_cap_) evconnlistener_enable(me->listener_);
  }, this);
  if (take_event_ == nullptr || sweep_event_ == nullptr || resume_event_ == nullptr) return false;
  const timeval every = to_timeval(
      std::clamp(idle_timeout_ / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000)));
  event_add(sweep_event_, &every);
  evhttp_set_bevcb(http, &http_connections::make_bufferevent, this);
  if (listener != nullptr) {
    std::lock_guard lock(registry_mutex);
    registry()[listener] = this;
    evconnlistener_set_error_cb(listener, &http_connections::on_accept_error);
  }
  return true;
}

void http_connections::detach() {
  if (listener_ != nullptr) {
    std::lock_guard lock(registry_mutex);
    registry().erase(listener_);
    listener_ = nullptr;
  }
  for (event** e : {&take_event_, &sweep_event_, &resume_event_}) {
    if (*e != nullptr) event_free(*e);
    *e = nullptr;
  }
  for (bufferevent* bev : new_) bufferevent_decref(bev);
  new_.clear();
  for (auto& [bev, c] : connections_) bufferevent_decref(bev);
  connections_.clear();
  open_count_ = 0;
}

bufferevent* http_connections::make_bufferevent(event_base* base, void* self) {
  auto* me = static_cast<http_connections*>(self);
  // The socket closes with the last reference: while ours keeps the
  // bufferevent (and its registered events), the descriptor number cannot
  // be given to a new connection.
  bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) return nullptr;
  bufferevent_incref(bev);
  guarded([&] {
    try {
      me->new_.push_back(bev);
    } catch (...) {
      bufferevent_decref(bev);  // served, but not counted
      throw;
    }
  });
  // A burst of connections would otherwise all be accepted in one go before
  // the loop closes any old one, and could take the whole process to its
  // descriptor limit. At the cap, accepting waits until the oldest is closed.
  if (me->listener_ != nullptr && !me->held_at_cap_ && me->connections_.size() + me->new_.size() > me->cap_) {
    evconnlistener_disable(me->listener_);
    me->held_at_cap_ = true;
  }
  // evhttp sets the socket after this returns: look at it from the loop.
  event_active(me->take_event_, 0, 0);
  return bev;
}

void http_connections::take_new() {
  const auto now = clock::now();
  for (bufferevent* bev : new_) {
    const int fd = bufferevent_getfd(bev);
    if (fd < 0 || released(bev)) {
      bufferevent_decref(bev);
      continue;
    }
    connections_.emplace(bev, connection{fd, now, ++arrivals_});
  }
  new_.clear();
  prune();  // the descriptors of closed connections go with our reference
  while (connections_.size() > cap_) {
    const std::size_t before = connections_.size();
    evict_oldest();
    prune();
    if (connections_.size() >= before) break;  // every connection is answering a request
  }
  open_count_ = connections_.size();
  if (held_at_cap_) {
    held_at_cap_ = false;
    if (!out_of_descriptors_) evconnlistener_enable(listener_);
  }
}

void http_connections::prune() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (released(it->first)) {
      bufferevent_decref(it->first);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  open_count_ = connections_.size();
}

void http_connections::close_connection(bufferevent* bev, connection&) {
  // evhttp still owns the socket (the connection is not released): the
  // shutdown makes it read an end of stream and free the connection at once.
  ::shutdown(bufferevent_getfd(bev), SHUT_RDWR);
}

void http_connections::evict_oldest() {
  auto oldest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    // A reply still being sent is not idle: closing it would lose the reply.
    if (it->second.busy || released(it->first) || evbuffer_get_length(bufferevent_get_output(it->first)) > 0) continue;
    if (oldest == connections_.end() || std::tie(it->second.since, it->second.order) <
                                            std::tie(oldest->second.since, oldest->second.order)) {
      oldest = it;
    }
  }
  if (oldest == connections_.end()) return;
  close_connection(oldest->first, oldest->second);
  // Gone from the list now; evhttp frees it on its next read.
  bufferevent_decref(oldest->first);
  connections_.erase(oldest);
}

void http_connections::sweep() {
  prune();
  const auto now = clock::now();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->second.busy && now - it->second.since > idle_timeout_) {
      close_connection(it->first, it->second);
      bufferevent_decref(it->first);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  open_count_ = connections_.size();
}

bool http_connections::admit(bufferevent* bev) {
  // A request can be complete before its connection was looked at. Closed
  // connections leave the list on the next arrival or sweep, not here: each
  // request costs one lookup, however many connections are open.
  if (!new_.empty()) take_new();
  auto it = connections_.find(bev);
  if (it == connections_.end()) return !admit_peer_ || admit_peer_(bufferevent_getfd(bev));
  connection& c = it->second;
  if (c.verdict < 0) c.verdict = !admit_peer_ || admit_peer_(c.fd) ? 1 : 0;
  c.busy = true;
  return c.verdict == 1;
}

void http_connections::finished(bufferevent* bev) {
  auto it = connections_.find(bev);
  if (it == connections_.end()) return;
  it->second.busy = false;
  it->second.since = clock::now();
}

void http_connections::on_accept_error(evconnlistener* listener, void*) {
  const int error = errno;
  guarded([&] { pause_accepting(listener, error); });
}

void http_connections::pause_accepting(evconnlistener* listener, int error) {
  http_connections* me = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto found = registry().find(listener);
    if (found != registry().end()) me = found->second;
  }
  if (me == nullptr) return;
  // Retrying at once would fail again at once: pause, make room, try later.
  evconnlistener_disable(listener);
  me->out_of_descriptors_ = true;
  const auto now = clock::now();
  if (!me->pause_logged_ || now - me->pause_logged_at_ > kPauseLogInterval) {
    log::warning(kLog, "accepting paused: {} ({} connections open)", std::strerror(error), me->connections_.size());
    me->pause_logged_ = true;
    me->pause_logged_at_ = now;
  }
  me->evict_oldest();
  const timeval pause = to_timeval(kAcceptPause);
  event_add(me->resume_event_, &pause);
}

}  // namespace Trel
