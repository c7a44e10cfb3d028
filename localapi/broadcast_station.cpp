/*
 * Keeps the listener addresses and a bounded queue of pushes to them. Bus handlers add and remove
 * loopback addresses. broadcast, broadcast_cmdline and app_event snapshot the listeners and queue
 * a job whose body is built later. push_next runs on the pushes_ sequence: it takes one job,
 * builds its body and POSTs it to each address, then posts itself again while jobs remain. drain
 * waits for that work by posting probe tasks, and stop clears the queue and ends the sequence.
 */
#include "localapi/broadcast_station.h"

#include "foundation/log.h"
#include "foundation/request.h"

#include <future>

namespace {

constexpr const char* kLog = "broadcast";

// "http://" + a loopback name + ":" + port 1-65535, then nothing or a path.
bool is_loopback_listener(const std::string& address) {
  constexpr std::string_view scheme = "http://";
  if (address.compare(0, scheme.size(), scheme) != 0) return false;
  std::string_view rest(address);
  rest.remove_prefix(scheme.size());
  std::string_view host;
  for (std::string_view name : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (rest.substr(0, name.size()) == name) host = name;
  }
  if (host.empty()) return false;
  rest.remove_prefix(host.size());
  std::size_t digits = 0;
  long port = 0;
  // The port is read from at most six digits, so the number cannot overflow; "123456" stops there
  // and is refused as above 65535.
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 6) {
    port = port * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || port < 1 || port > 65535) return false;
  return digits == rest.size() || rest[digits] == '/';
}

}  // namespace

broadcast_station::broadcast_station(parts parts, Trel::bus::ravo_bus& bus) : parts_(parts), bus_(bus) {
  Trel::bus::register_handler<kAddListener>(bus_, [this](std::string address) { return add_listener(address); });
  Trel::bus::register_handler<kRemoveListener>(bus_,
                                               [this](std::string address) { return remove_listener(address); });
  subscribe_events();
  // The watchdog gets a function rather than a set, so each call reads the current listeners under
  // their lock.
  if (parts_.watchdog) parts_.watchdog->watch_listeners([this] { return listener_snapshot(); });
}

broadcast_station::~broadcast_station() { stop(); }

std::string broadcast_station::add_listener(std::string address) {
  if (address.size() > kMaxListenerAddressLength) {
    Trel::log::warning(kLog, "refused a {}-byte listener address", address.size());
    return "0";
  }
  if (!is_loopback_listener(address)) {
    Trel::log::warning(kLog, "refused listener address \"{}\": only http on a loopback name", address);
    return "0";
  }
  std::lock_guard lock(listeners_mutex_);
  // An address already held is accepted even at the limit; inserting it again changes nothing and
  // still answers "1".
  if (listeners_.size() >= kMaxListeners && listeners_.count(address) == 0) {
    Trel::log::warning(kLog, "refused listener address \"{}\": {} listeners already", address, kMaxListeners);
    return "0";
  }
  listeners_.insert(std::move(address));
  return "1";
}

std::string broadcast_station::remove_listener(std::string address) {
  {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(address);
  }
  // The quit is posted whether or not the address was registered.
  Trel::bus::post<kQuit>(bus_);
  return "1";
}

std::set<std::string> broadcast_station::listener_snapshot() const {
  std::lock_guard lock(listeners_mutex_);
  return listeners_;
}

void broadcast_station::broadcast(std::string route, std::string body) {
  const std::size_t bytes = body.size();
  // The size is read before the body moves into the lambda; it is the job's weight in the queue's
  // byte bound.
  enqueue(std::move(route), [body = std::move(body)]() -> std::optional<std::string> { return body; }, bytes);
}

void broadcast_station::broadcast_cmdline(int command, unsigned long long appId) {
  if (command == 0) return;
  // No byte count is given: the body is built on the sequence, so only the route counts toward the
  // bound.
  enqueue("/cmdline", [this, command, appId]() -> std::optional<std::string> {
    return "{\"app\":" + app_json(appId).value_or("{}") + ",\"cmd\":" + std::to_string(command) + "}";
  });
}

std::optional<std::string> broadcast_station::app_json(unsigned long long appId) const {
  if (!parts_.apps) return std::nullopt;
  return parts_.apps->app_json(appId);
}

bool broadcast_station::missing(const void* part, std::atomic<bool>& told, const char* what,
                                const std::string& route) const {
  if (part) return false;
  // exchange makes exactly one caller, on any thread, write the line.
  if (!told.exchange(true)) Trel::log::warning(kLog, "{} not pushed: no {} is wired to the station", route, what);
  return true;
}

void broadcast_station::send(const std::string& url, const std::string& body) {
  TREL_CHECK_SEQUENCE(pushes_);
  if (parts_.sender) {
    parts_.sender->send(url, body);
  } else {
    Trel::request::post(url, body);
  }
}

void broadcast_station::app_event(std::string route, unsigned long long appId,
                                  std::function<std::string(const std::string&)> format) {
  // The route is copied because the original moves into enqueue while the lambda still needs it
  // for the log.
  std::string name = route;
  enqueue(std::move(route), [this, appId, name, format = std::move(format)]() -> std::optional<std::string> {
    if (missing(parts_.apps, told_apps_, "games library", name)) return std::nullopt;
    auto app = app_json(appId);
    if (!app) {
      // A category's own events (made, removed) carry app 0: there is no
      // record to miss, and a user who makes categories should not fill the log.
      if (appId != 0) Trel::log::info(kLog, "{} for app {} not pushed: the library has no record of it", name, appId);
      return std::nullopt;
    }
    return format(*app);
  });
}

void broadcast_station::enqueue(std::string route, std::function<std::optional<std::string>()> body,
                                std::size_t bytes) {
  // A 100-byte body for "/cmdline" weighs 108.
  bytes += route.size();
  // The listener snapshot is taken before queue_mutex_, so the two locks are never held together.
  // Listeners added later do not get this event.
  push_job job{std::move(route), listener_snapshot(), std::move(body), bytes};
  if (job.addresses.empty()) return;  // nobody to tell: no traffic
  std::string line;
  bool post = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return;
    // The loop stops at an empty queue, so one job larger than kMaxQueuedPushBytes is still queued
    // alone. Otherwise the oldest jobs go until both the count and the byte bound leave room.
    while (!queue_.empty() &&
           (queue_.size() >= kMaxQueuedPushes || queued_bytes_ + job.bytes > kMaxQueuedPushBytes)) {
      const auto now = std::chrono::steady_clock::now();
      ++dropped_;
      if (!drop_reported_) {
        line = fmt::format(
            "push queue full ({} events, {} KiB): dropping the oldest, from {} on, until the listeners catch up",
            queue_.size(), queued_bytes_ >> 10, queue_.front().route);
        drop_reported_ = now;
      } else if (now - *drop_reported_ >= kDropReportInterval) {
        line = fmt::format("push queue still full: {} events dropped so far", dropped_);
        drop_reported_ = now;
      }
      queued_bytes_ -= queue_.front().bytes;
      queue_.pop_front();
    }
    queued_bytes_ += job.bytes;
    queue_.push_back(std::move(job));
    // push_posted_ keeps at most one push_next pending; a job queued while one is pending is
    // picked up when that task reposts itself.
    post = !push_posted_;
    push_posted_ = true;
  }
  // One push_next at a time is on the sequence: the pushes keep their order.
  if (post) pushes_.post([this] { push_next(); });
  // The log is written after the lock is released, so a slow log never holds up other raisers.
  if (!line.empty()) Trel::log::warning(kLog, "{}", line);
}

void broadcast_station::push_next() {
  TREL_CHECK_SEQUENCE(pushes_);
  push_job job;
  std::size_t dropped = 0;
  bool more = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_ || queue_.empty()) return;
    job = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= job.bytes;
    more = !queue_.empty();
    // The flag stays set while jobs remain, because this task posts the next one itself. Once the
    // queue is empty it is cleared, so the next enqueue posts.
    push_posted_ = more;
    // The total is reported once the queue has emptied, and the counters are reset for the next
    // period of dropping.
    if (!more && drop_reported_) {
      dropped = dropped_;
      dropped_ = 0;
      drop_reported_.reset();
    }
  }
  if (dropped > 0) Trel::log::warning(kLog, "the listeners caught up: {} events were dropped", dropped);
  try {
    // The body is built here, outside the lock. Nothing means the event goes to no address; a
    // throw from the body or a send skips this job's remaining addresses.
    if (auto body = job.body()) {
      for (const auto& address : job.addresses) send(address + job.route, *body);
    }
  } catch (const std::exception& e) {
    Trel::log::error(kLog, "push {} failed: {}", job.route, e.what());
  } catch (...) {
    Trel::log::error(kLog, "push {} failed", job.route);
  }
  // Behind what was posted meanwhile; refused once the station stops.
  if (more) pushes_.post([this] { push_next(); });
}

void broadcast_station::drain() {
  // A task runs when the one before it has returned: one that finds the
  // queue empty comes after the last push queued so far.
  for (;;) {
    // Each probe gets its own promise. The loop blocks on its future, so the captured reference
    // outlives the probe.
    std::promise<bool> emptied;
    std::future<bool> answer = emptied.get_future();
    const bool posted = pushes_.post([this, &emptied] {
      std::lock_guard lock(queue_mutex_);
      emptied.set_value(stopping_ || queue_.empty());
    });
    // A refused post means the probe will never run, so the loop returns rather than waiting
    // forever. A false answer means jobs remain, and another probe is queued behind them.
    if (!posted || answer.get()) return;
  }
}

void broadcast_station::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    // stopping_ is set under the lock, so a racing enqueue or push_next sees it and does nothing.
    stopping_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  // The sequence is stopped after the lock is released, so tasks on it that take queue_mutex_ are
  // not blocked by this call.
  pushes_.stop();
}
