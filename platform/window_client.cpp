/*
 * Client side of the window endpoints. Each call opens a fresh Unix-domain connection, drops it
 * unless the peer belongs to the same user, and sends one frame: a wire::header followed by the
 * payload. It then waits for an 8-byte result until a deadline fixed before connecting.
 * find_window maps a class name to a socket path and keeps it only if something accepts a
 * connection there. Both send calls go through exchange.
 */
#include "platform/internal/window_wire.h"
#include "platform/window_endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

using clock = std::chrono::steady_clock;

// Gives whole milliseconds left for poll and never goes below zero, so a passed deadline polls
// with 0 and returns at once.
int remaining_ms(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

unique_fd connect_to(const std::filesystem::path& endpoint, std::chrono::milliseconds timeout) {
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_un addr{};
  // The path must leave room for a terminating zero in sun_path; addr is zeroed, so the copied
  // path ends with one.
  if (endpoint.native().size() >= sizeof addr.sun_path) return {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.native().size());
  // A full backlog (a hung window) blocks connect and send: bound both.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  if (timeout.count() > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // A peer of another user counts as no window.
  if (rc != 0 || !wire::peer_is_same_user(fd.get())) return {};
  return fd;
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<std::int64_t> exchange(const window_handle& window, std::uint32_t message, std::uint64_t wparam,
                                     std::int64_t lparam, std::string_view bytes, std::chrono::milliseconds timeout) {
  if (bytes.size() > kMaxMessageBytes) return std::nullopt;
  // The deadline bounds the wait for the reply, while connect_to gets the full timeout again as
  // its own send limit.
  auto deadline = clock::now() + timeout;
  unique_fd fd = connect_to(window.endpoint, timeout);
  if (!fd) return std::nullopt;
  // bytes.size() fits the 32-bit length field because larger payloads were refused above.
  wire::header h{wire::kMagic, message, wparam, lparam, static_cast<std::uint32_t>(bytes.size())};
  std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
  frame.append(bytes);
  if (!send_all(fd.get(), frame.data(), frame.size())) return std::nullopt;

  std::int64_t result = 0;
  std::size_t got = 0;
  // The result may arrive in pieces. Each piece lands in the next bytes of result, in this
  // machine's byte order, and r == 0 means the server closed without answering.
  while (got < sizeof result) {
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // hung: the time-out passed
    ssize_t r = ::recv(fd.get(), reinterpret_cast<char*>(&result) + got, sizeof result - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return result;
}

}  // namespace

std::optional<window_handle> find_window(std::string_view class_name) {
  auto path = wire::endpoint_for(class_name);
  if (path.empty()) return std::nullopt;
  // Liveness is a successful connect within 1s; the probe connection closes as soon as the check
  // is done.
  if (!connect_to(path, std::chrono::milliseconds(1000))) return std::nullopt;
  return window_handle{path};
}

std::optional<std::int64_t> send_message_timeout(const window_handle& window, std::uint32_t message,
                                                 std::uint64_t wparam, std::int64_t lparam,
                                                 std::chrono::milliseconds timeout) {
  return exchange(window, message, wparam, lparam, {}, timeout);
}

std::optional<std::int64_t> send_copy_data(const window_handle& window, std::uint64_t dw_data, std::string_view bytes,
                                           std::chrono::milliseconds timeout) {
  return exchange(window, kWmCopyData, 0, static_cast<std::int64_t>(dw_data), bytes, timeout);
}

}  // namespace platform
