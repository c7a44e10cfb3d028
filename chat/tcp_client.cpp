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

#include <cerrno>
#include <cstring>
#include <span>

namespace ferrow {

namespace {

constexpr char kLog[] = "chat connection";
constexpr std::size_t kWriteBatch = 256 * 1024;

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
  io_.request_stop();
  wake();
  io_.stop();
}

void tcp_client::set_connection_callback(std::function<void(bool)> callback) {
  std::lock_guard lock(mutex_);
  connection_callback_ = std::move(callback);
}

void tcp_client::set_close_callback(std::function<void(bool)> callback) {
  std::lock_guard lock(mutex_);
  close_callback_ = std::move(callback);
}

void tcp_client::wake() {
  platform::notify_wake_fd(wake_fd_);
  changed_.notify_all();
}

void tcp_client::connect() {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    reconnect_now_ = io_started_;
    start = !io_started_;
    io_started_ = true;
  }
  if (start) {
    io_.start([this](std::stop_token stop) { io_loop(stop); });
  } else {
    wake();
  }
}

void tcp_client::close() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = false;
  }
  wake();
}

void tcp_client::handle_error(const char* why) {
  Trel::log::warning(kLog, "dropping the connection: {}", why);
  {
    std::lock_guard lock(mutex_);
    error_ = true;
  }
  wake();
}

bool tcp_client::send(std::string frame) {
  if (!connected_.load()) return false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(frame));
  }
  wake();
  return true;
}

void tcp_client::start_keepalive() {
  {
    std::lock_guard lock(mutex_);
    if (keepalive_started_) return;
    keepalive_started_ = true;
  }
  keepalive_timer_.start([this] { keepalive(); });
}

bool tcp_client::interrupted() const { return error_ || reconnect_now_ || !wanted_; }

void tcp_client::io_loop(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { wake(); });
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [this] { return wanted_; });
      if (stop.stop_requested()) return;
      reconnect_now_ = false;
      error_ = false;
    }
    std::pair<std::string, int> address;
    try {
      address = get_server_address();
    } catch (const std::exception& e) {
      Trel::log::error(kLog, "the chat server could not be found: {}", e.what());
    }
    int fd = -1;
    if (address.first.empty()) {
      Trel::log::warning(kLog, "no chat server address; trying again later");
    } else {
      fd = open_connection(address.first, address.second, stop);
      connected_ = fd >= 0;
      std::function<void(bool)> callback;
      {
        std::lock_guard lock(mutex_);
        callback = connection_callback_;
      }
      on_connect_result(fd >= 0);
      if (callback) callback(fd >= 0);
      if (fd >= 0) serve(fd, stop);

      connected_ = false;
      std::function<void(bool)> closed;
      {
        std::lock_guard lock(mutex_);
        callback = connection_callback_;
        closed = close_callback_;
        // Frames queued for a lost connection are not written to the next
        // one: the subclass sends again what must arrive.
        queue_.clear();
      }
      if (callback) callback(false);
      on_disconnected();
      if (closed) closed(false);
      if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      }
    }
    std::unique_lock lock(mutex_);
    if (!wanted_ || reconnect_now_) continue;
    // The wait blocks nothing else: send() drops frames meanwhile, and a new
    // connect() or the stop ends it at once.
    changed_.wait_for(lock, stop, Trel::scaled(times_.reconnect_delay),
                      [this] { return reconnect_now_ || !wanted_; });
  }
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

void tcp_client::serve(int fd, std::stop_token stop) {
  std::string input;
  input.reserve(2048);
  std::string output;
  std::size_t written = 0;
  char buffer[65536];
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mutex_);
      if (interrupted()) return;
      if (written == output.size() && !queue_.empty()) {
        // Queued frames go out together, in order: one write for a burst.
        output.clear();
        written = 0;
        while (!queue_.empty() && output.size() < kWriteBatch) {
          output += queue_.front();
          queue_.pop_front();
        }
      }
    }
    const bool writing = written < output.size();
    pollfd p[2] = {{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents & POLLIN) platform::drain_wake_fd(wake_fd_);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) {
        Trel::log::info(kLog, "the server closed the connection");
        return;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        Trel::log::warning(kLog, "reading failed: {}", std::strerror(errno));
        return;
      }
      if (n > 0) {
        input.append(buffer, static_cast<std::size_t>(n));
        if (!take_frames(input)) return;
      }
    }
    if (writing && (p[0].revents & POLLOUT)) {
      const ssize_t n = ::send(fd, output.data() + written, output.size() - written, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        Trel::log::warning(kLog, "writing failed: {}", std::strerror(errno));
        return;
      }
      if (n > 0) written += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace ferrow
