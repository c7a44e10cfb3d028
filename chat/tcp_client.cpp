#include "chat/tcp_client.h"

#include "chat/frame_codec.h"
#include "foundation/deployment.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

namespace ferrow {

namespace {

constexpr char kLog[] = "chat connection";
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr int kReadsPerRound = 16;  // of 64 KiB each

std::string machine_host_name() {
  char buffer[1024] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    Trel::log::warning(kLog, "the host name is unknown: {}", std::strerror(errno));
    return {};
  }
  return Trel::ansi_to_utf8(buffer);
}

}  // namespace

tcp_client::tcp_client(timing times)
    : times_(times),
      host_name_(machine_host_name()),
      wake_fd_(platform::open_wake_fd()),
      keepalive_timer_("chat-keepalive", times.keepalive_interval),
      io_("chat-io") {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

tcp_client::~tcp_client() {
  shutdown();
  ::close(wake_fd_);
}

void tcp_client::shutdown() {
  keepalive_timer_.stop();
  // The stop makes a standing connection's round end it; the wake ends the
  // round's poll, or an attempt's.
  io_.request_stop();
  wake();
  io_.stop();
}

void tcp_client::set_connection_callback(std::function<void(bool)> callback) {
  io_.post([this, callback = std::move(callback)] { connection_callback_ = callback; });
}

void tcp_client::set_close_callback(std::function<void(bool)> callback) {
  io_.post([this, callback = std::move(callback)] { close_callback_ = callback; });
}

// Every post that a standing connection's round or an attempt must see comes
// with a wake: the task waits for the poll under way to end. (A callback
// set meanwhile waits: it is set before the first connect().)
void tcp_client::wake() { platform::notify_wake_fd(wake_fd_); }

void tcp_client::connect() {
  io_.post([this] {
    wanted_ = true;
    if (phase_ == phase::serving) {
      reconnect_now_ = true;
    } else {
      schedule_attempt(true);
    }
  });
  wake();
}

void tcp_client::close() {
  io_.post([this] {
    wanted_ = false;
    if (phase_ == phase::waiting) {
      ++round_;  // the posted attempt is void
      phase_ = phase::idle;
    }
  });
  wake();
}

void tcp_client::handle_error(std::string why) {
  const std::uint64_t connection = live_.load();
  io_.post([this, connection, why = std::move(why)] {
    // One line for the connection left: a second reason for it, or one that
    // comes after it went, changes nothing.
    if (connection == 0 || connection != live_.load() || phase_ != phase::serving || error_) return;
    Trel::log::warning(kLog, "dropping the connection: {}", why);
    error_ = true;
  });
  wake();
}

void tcp_client::await_answer(const char* what) {
  TREL_CHECK_SEQUENCE(io_);
  awaited_ = what;
  answer_due_ = std::chrono::steady_clock::now() + Trel::scaled(times_.stall_timeout);
}

void tcp_client::answer_arrived() {
  TREL_CHECK_SEQUENCE(io_);
  awaited_ = nullptr;
}

bool tcp_client::send(std::string frame) {
  const std::uint64_t connection = live_.load();
  if (connection == 0) return false;
  {
    std::lock_guard lock(outbox_mutex_);
    outbox_.push_back({connection, std::move(frame)});
  }
  // A wake for each frame: the round under way writes what it has and takes
  // the rest at once, which keeps the writes flowing behind a burst.
  wake();
  return true;
}

void tcp_client::start_keepalive() {
  if (keepalive_started_.exchange(true)) return;
  keepalive_timer_.start([this] { keepalive(); });
}

bool tcp_client::interrupted() const { return error_ || reconnect_now_ || !wanted_; }

void tcp_client::schedule_attempt(bool now) {
  TREL_CHECK_SEQUENCE(io_);
  const std::uint64_t round = ++round_;
  phase_ = phase::waiting;
  auto task = [this, round] { attempt(round); };
  // The wait blocks nothing else: send() drops frames meanwhile, and a new
  // connect() or the stop ends it at once.
  if (now) {
    io_.post(std::move(task));
  } else {
    io_.post_delayed(times_.reconnect_delay, std::move(task));
  }
}

void tcp_client::attempt(std::uint64_t round) {
  TREL_CHECK_SEQUENCE(io_);
  if (round != round_ || phase_ != phase::waiting) return;
  reconnect_now_ = false;
  error_ = false;
  // Wakes from before the attempt were for tasks that are no concern of it:
  // only those from now on (a connect(), close(), error or stop posted
  // meanwhile) end the connecting. A stop asked for before is seen here.
  platform::drain_wake_fd(wake_fd_);
  if (io_.stopping()) {
    phase_ = phase::idle;
    return;
  }
  std::pair<std::string, int> address;
  try {
    address = get_server_address();
  } catch (const std::exception& e) {
    Trel::log::error(kLog, "the chat server could not be found: {}", e.what());
  }
  if (address.first.empty()) {
    Trel::log::warning(kLog, "no chat server address; trying again later");
    schedule_attempt(false);
    return;
  }
  const int fd = open_connection(address.first, address.second, io_.stop_token());
  fd_ = fd;
  live_ = fd >= 0 ? ++connections_ : 0;
  phase_ = phase::serving;
  awaited_ = nullptr;
  on_connect_result(fd >= 0);
  if (connection_callback_) connection_callback_(fd >= 0);
  if (fd < 0) {
    finish_connection();
    return;
  }
  input_.clear();
  output_.clear();
  written_ = 0;
  last_input_ = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::uint64_t connection = live_.load();
  if (!io_.post([this, connection] { serve_round(connection); })) finish_connection();
}

void tcp_client::finish_connection() {
  TREL_CHECK_SEQUENCE(io_);
  const int fd = fd_;
  fd_ = -1;
  live_ = 0;
  awaited_ = nullptr;
  {
    // Frames queued for a lost connection are not written to the next one:
    // the subclass sends again what must arrive.
    std::lock_guard lock(outbox_mutex_);
    outbox_.clear();
  }
  if (connection_callback_) connection_callback_(false);
  on_disconnected();
  if (close_callback_) close_callback_(false);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  if (io_.stopping() || !wanted_) {
    phase_ = phase::idle;
    return;
  }
  schedule_attempt(reconnect_now_);
}

int tcp_client::open_connection(const std::string& host, int port, std::stop_token stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    Trel::log::warning(kLog, "cannot resolve {}: {}", host, ::gai_strerror(rc));
    return -1;
  }
  int connected = -1;
  for (addrinfo* a = found; a && connected < 0 && !stop.stop_requested(); a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    if (errno == EINPROGRESS) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      const auto timeout = static_cast<int>(Trel::scaled(times_.connect_timeout).count());
      if (::poll(p, 2, timeout) > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
          connected = fd;
          break;
        }
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (connected < 0) Trel::log::warning(kLog, "cannot connect to {}:{}", host, port);
  return connected;
}

bool tcp_client::take_frames(std::string& input) {
  TREL_CHECK_SEQUENCE(io_);
  std::size_t at = 0;
  bool ok = true;
  while (input.size() - at >= 4) {
    const auto* field = reinterpret_cast<const std::uint8_t*>(input.data() + at);
    const auto length = protobuf::read_frame_length(std::span<const std::uint8_t, 4>(field, 4));
    if (!length) {
      Trel::log::warning(kLog, "a frame length of 0, below 0 or above {} bytes", protobuf::max_frame_body_length);
      ok = false;
      break;
    }
    if (input.size() - at - 4 < *length) break;
    auto message = protobuf::decode(std::string_view(input).substr(at + 4, *length));
    at += 4 + *length;
    if (!message) continue;  // a rejected body is skipped; the connection goes on
    try {
      dispatcher.on_message(message);
    } catch (const std::exception& e) {
      Trel::log::error(kLog, "handling {} failed: {}", message->GetTypeName(), e.what());
    }
  }
  input.erase(0, at);
  return ok;
}

std::chrono::steady_clock::time_point tcp_client::stall_due() const {
  TREL_CHECK_SEQUENCE(io_);
  auto due = std::chrono::steady_clock::time_point::max();
  if (!input_.empty()) due = frame_began_ + Trel::scaled(times_.stall_timeout);
  if (awaited_) due = std::min(due, answer_due_);
  return due;
}

std::string tcp_client::stalled(std::chrono::steady_clock::time_point now) const {
  TREL_CHECK_SEQUENCE(io_);
  if (now < stall_due()) return {};
  const auto limit = Trel::scaled(times_.stall_timeout);
  const double seconds = std::chrono::duration<double>(limit).count();
  if (!input_.empty() && now - frame_began_ >= limit) {
    // Bytes go on coming (they feed the announced body), but no frame ends:
    // whatever the server sends meanwhile would be swallowed.
    if (input_.size() < 4) return fmt::format("a frame's length stayed incomplete for {:g} s", seconds);
    const auto* field = reinterpret_cast<const std::uint8_t*>(input_.data());
    const auto length = protobuf::read_frame_length(std::span<const std::uint8_t, 4>(field, 4)).value_or(0);
    return fmt::format("a frame of {} bytes stayed incomplete for {:g} s ({} came)", length, seconds,
                       input_.size() - 4);
  }
  return fmt::format("no answer to {} for {:g} s", awaited_, seconds);
}

void tcp_client::serve_round(std::uint64_t connection) {
  TREL_CHECK_SEQUENCE(io_);
  if (connection != live_.load()) return;  // the connection it served is gone
  if (io_.stopping() || interrupted()) return finish_connection();
  if (written_ == output_.size()) {
    // Queued frames go out together, in order: one write for a burst.
    output_.clear();
    written_ = 0;
    std::lock_guard lock(outbox_mutex_);
    while (!outbox_.empty() && output_.size() < kWriteBatch) {
      // One queued as an earlier connection went is not this one's.
      if (outbox_.front().first == connection) output_ += outbox_.front().second;
      outbox_.pop_front();
    }
  }
  const bool writing = written_ < output_.size();
  pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
  // The poll ends in time for the next stall check.
  int timeout = -1;
  if (const auto due = stall_due(); due != std::chrono::steady_clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
    timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
  }
  if (::poll(p, 2, timeout) < 0) {
    if (errno != EINTR) return finish_connection();
    p[0].revents = p[1].revents = 0;
  }
  if (p[1].revents & POLLIN) platform::drain_wake_fd(wake_fd_);
  if (!exchange(p[0].revents)) return finish_connection();
  // Looked at after what the poll found was taken: a frame ended by bytes
  // that came in time is not held against the connection.
  if (const std::string why = stalled(std::chrono::steady_clock::now()); !why.empty()) {
    Trel::log::warning(kLog, "dropping the connection: {}", why);
    error_ = true;
    return finish_connection();
  }
  // Behind what was posted meanwhile; refused once the sequence stops.
  if (!io_.post([this, connection] { serve_round(connection); })) finish_connection();
}

bool tcp_client::exchange(short events) {
  TREL_CHECK_SEQUENCE(io_);
  char buffer[65536];
  if (events & (POLLIN | POLLHUP | POLLERR)) {
    // While the socket fills the buffer, read on, up to a bound: a large
    // frame then takes a few rounds instead of one per buffer, which matters
    // on a busy machine where each round waits for this thread's turn; the
    // bound keeps writes and posted tasks going. Each frame is still handled
    // before the next read, so a slow store holds the server back as before.
    for (int read = 0; read < kReadsPerRound; ++read) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) {
        Trel::log::info(kLog, "the server closed the connection");
        return false;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        Trel::log::warning(kLog, "reading failed: {}", std::strerror(errno));
        return false;
      }
      last_input_ = std::chrono::steady_clock::now().time_since_epoch().count();
      const bool fresh = input_.empty();
      input_.append(buffer, static_cast<std::size_t>(n));
      const std::size_t held = input_.size();
      if (!take_frames(input_)) return false;
      // A frame's time runs from its first byte: one that began in this read
      // (also one left behind the frames this read ended), counted from the
      // end of their handling, which is this client's time, not the server's.
      if (fresh || input_.size() < held) frame_began_ = std::chrono::steady_clock::now();
      // A handler that asked to drop the connection is heard at once.
      if (static_cast<std::size_t>(n) < sizeof buffer || io_.stopping() || interrupted()) break;
    }
  }
  if (written_ < output_.size() && (events & POLLOUT)) {
    const ssize_t n = ::send(fd_, output_.data() + written_, output_.size() - written_, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Trel::log::warning(kLog, "writing failed: {}", std::strerror(errno));
      return false;
    }
    if (n > 0) written_ += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace ferrow
