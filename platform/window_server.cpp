/*
 * Serves one window class over a Unix stream socket whose path comes from the class name. The
 * constructor refuses the class if a live server already answers on that path, removes a leftover
 * socket file, and listens. `pump` polls the listener, the eventfd that `quit` writes, the signal
 * self-pipe and every open connection, in that fixed order. Each connection carries one framed
 * message (header, then payload); the window procedure handles it, its 8-byte result is sent back,
 * and the connection is closed. Termination signals reach `pump` through the pipe that
 * `close_on_termination_signals` installs once, and turn into `kWmClose` messages.
 */
#include "platform/window_endpoint.h"

#include "platform/internal/window_wire.h"
#include "platform/known_folders.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>

namespace platform {

namespace wire {

// An empty path means "unusable". Only letters, digits, '-', '_' and '.' are allowed, so no '/'
// can move the socket outside the runtime folder.
std::filesystem::path endpoint_for(std::string_view class_name) {
  if (class_name.empty()) return {};
  for (char c : class_name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return {};
  }
  auto folder = runtime_folder();
  if (folder.empty()) return {};
  auto path = folder / (std::string(class_name) + ".window");
  // `sun_path` must hold the path plus a terminating NUL, hence `>=`. With a 108-byte `sun_path`,
  // a 107-character path still fits and 108 is refused.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

// `SO_PEERCRED` reports the peer's credentials. A failed `getsockopt` counts as a different user.
bool peer_is_same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace wire

namespace {

// Connections a window keeps at once; a burst beyond it drops the oldest.
constexpr std::size_t kMaxConnections = 32;

// The write end of the pipe the signal handler pokes; -1 until installed.
std::atomic<int> g_signal_write_fd{-1};
// Written once inside `call_once` and only read after that. While it is -1, `poll` ignores that
// entry and its `revents` stays 0.
int g_signal_read_fd = -1;

// Does only an async-signal-safe `write`, and restores `errno` so the interrupted code does not
// see it changed. The write end is non-blocking, so when the pipe is full the byte is dropped
// instead of blocking the handler; one pending byte is enough to trigger a close.
void on_termination_signal(int) {
  int saved = errno;
  int fd = g_signal_write_fd.load();
  char byte = 1;
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  errno = saved;
}

// Copies the path without its NUL. The zero-filled struct supplies the terminator, which relies on
// the length check in `endpoint_for`.
sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

// A successful connect means some process is listening. A leftover file with no listener is
// refused, which gives false.
bool endpoint_alive(const std::filesystem::path& path) {
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  auto addr = address_of(path);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// `buffer` collects bytes across several `pump` calls until a whole message has arrived.
struct window_server::connection {
  unique_fd fd;
  std::string buffer;
};

// On every failure `error_` is set and `listen_fd_` stays empty, so the destructor leaves the path
// alone.
window_server::window_server(std::string_view class_name, window_procedure procedure)
    : procedure_(std::move(procedure)) {
  path_ = wire::endpoint_for(class_name);
  if (path_.empty()) {
    error_ = "no usable endpoint for this class name";
    return;
  }
  // The live check comes before `unlink`, so a running server's socket file is never removed.
  if (endpoint_alive(path_)) {
    error_ = "a window of this class already exists";
    return;
  }
  ::unlink(path_.c_str());  // a stale endpoint of a process that died
  // Non-blocking, so the `accept_peers` loop ends when `accept4` finds no more pending peers.
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto addr = address_of(path_);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) {
    error_ = std::string("cannot listen: ") + std::strerror(errno);
    return;
  }
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // `bind` has already created the socket file, and `listen_fd_` is not set yet, so this branch
  // must remove the file itself.
  if (!wake_fd_) {
    ::unlink(path_.c_str());
    error_ = "cannot create the wake-up event";
    return;
  }
  // Assigned last, so a non-empty `listen_fd_` means every step succeeded.
  listen_fd_ = std::move(fd);
}

// Unlinks only when listening succeeded, never a path that belongs to another live server.
window_server::~window_server() {
  if (listen_fd_) ::unlink(path_.c_str());
}

// Adds 1 to the eventfd counter. `pump` never reads the counter, so the eventfd stays readable and
// every later `pump` returns false.
void window_server::quit() {
  std::uint64_t one = 1;
  if (wake_fd_) [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

// A -1 timeout makes `poll` wait without limit. The loop ends only when `pump` returns false
// (invalid server or quit).
void window_server::run() {
  while (pump(std::chrono::milliseconds(-1))) {
  }
}

// `fds` layout: 0 is the listener, 1 the wake eventfd, 2 the signal pipe, and 3+i is
// `connections_[i]` as it was before this poll.
bool window_server::pump(std::chrono::milliseconds wait) {
  if (!valid() || quitting_) return false;
  std::vector<pollfd> fds;
  fds.push_back({listen_fd_.get(), POLLIN, 0});
  fds.push_back({wake_fd_.get(), POLLIN, 0});
  fds.push_back({g_signal_read_fd, POLLIN, 0});
  for (auto& c : connections_) fds.push_back({c->fd.get(), POLLIN, 0});
  int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  // A timeout, or an `EINTR` from a signal, returns true. The signal byte is then picked up by the
  // next poll.
  if (n <= 0) return true;

  // Quit takes precedence: pending signals and connections are left untouched.
  if (fds[1].revents != 0) {
    quitting_ = true;
    return false;
  }
  if (fds[2].revents != 0) {
    char drain[64];
    // Drains until the non-blocking read fails, so several signals that arrive together produce a
    // single `kWmClose`.
    while (::read(g_signal_read_fd, drain, sizeof drain) > 0) {
    }
    procedure_(window_message{kWmClose, 0, 0, {}});
  }
  // Serve the connections that existed before this poll, then take new ones.
  std::vector<std::unique_ptr<connection>> kept;
  // A connection with no event is kept. `serve` returns false when it is finished, and the dropped
  // `unique_fd` then closes the socket. New peers are accepted only afterwards, so the `fds[3 +
  // i]` indices still match.
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    auto& c = connections_[i];
    short ev = fds[3 + i].revents;
    if (ev == 0 || serve(*c)) kept.push_back(std::move(c));
  }
  connections_ = std::move(kept);
  if (fds[0].revents != 0) accept_peers();
  return true;
}

// Accepts until `accept4` fails, usually because no peer is pending.
void window_server::accept_peers() {
  for (;;) {
    unique_fd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    // Continuing destroys `fd`, which closes the socket.
    if (!wire::peer_is_same_user(fd.get())) continue;  // another user's program: closed unanswered
    // With 32 connections open, the oldest (the front) is closed, so the count never exceeds
    // `kMaxConnections`.
    if (connections_.size() >= kMaxConnections) connections_.erase(connections_.begin());
    auto c = std::make_unique<connection>();
    c->fd = std::move(fd);
    connections_.push_back(std::move(c));
  }
}

// Returns true to keep waiting for more bytes, false to drop the connection.
bool window_server::serve(connection& c) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
    if (n > 0) {
      c.buffer.append(buf, static_cast<std::size_t>(n));
      // More bytes than one header plus the largest payload ends the connection.
      if (c.buffer.size() > sizeof(wire::header) + kMaxMessageBytes) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A read of 0 ends the connection before the buffer is parsed, so a sender must keep its side
    // open until the answer arrives.
    return false;  // closed or broken before a whole message came
  }
  // A partial header keeps waiting. Once the header is complete, a wrong magic or an oversized
  // length drops the connection.
  if (c.buffer.size() < sizeof(wire::header)) return true;
  wire::header h{};
  std::memcpy(&h, c.buffer.data(), sizeof h);
  if (h.magic != wire::kMagic || h.length > kMaxMessageBytes) return false;
  // With a header of H bytes and `length` 10, the message is handled only after H+10 bytes have
  // arrived.
  if (c.buffer.size() < sizeof h + h.length) return true;

  // Any bytes beyond `sizeof h + h.length` are ignored.
  window_message m{h.message, h.wparam, h.lparam, c.buffer.substr(sizeof h, h.length)};
  std::int64_t result = procedure_(m);
  // Eight bytes fit any socket buffer; a sender that went away just misses the answer.
  [[maybe_unused]] auto w = ::send(c.fd.get(), &result, sizeof result, MSG_NOSIGNAL);
  return false;  // one message per connection
}

// `call_once` sets up the pipe and the handlers once per process. `installed` stays false if
// `make_pipe` or any of the three `sigaction` calls fails.
bool window_server::close_on_termination_signals() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    unique_fd r, w;
    if (!make_pipe(r, w)) return;
    ::fcntl(r.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(w.get(), F_SETFL, O_NONBLOCK);
    // The globals are published only after both pipe ends exist and are non-blocking. The read end
    // is non-blocking so the drain loop in `pump` can end.
    g_signal_read_fd = r.release();
    g_signal_write_fd = w.release();
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // SIGHUP too: a closed terminal or a logout must not end the program
    // without its quit routine (its default action would).
    installed = ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0 &&
                ::sigaction(SIGHUP, &sa, nullptr) == 0;
  });
  return installed;
}

}  // namespace platform
