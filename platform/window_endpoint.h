#pragma once
// The hidden window as other local programs see it.
//
// A window is a Unix-domain socket named after its class name in the
// per-user runtime folder (mode 0700). A message carries (number, wParam,
// lParam, bytes) and returns the window procedure's result, as
// SendMessageTimeout does; WM_COPYDATA carries its dwData in lParam and its
// bytes as the payload. Only peers of the same user are served or believed
// (SO_PEERCRED on both sides).
//
// The window procedure runs on the thread that pumps the server, one message
// at a time: the owner thread calls run() (or pump()) as its message loop.

#include "platform/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmCopyData = 0x004A;

// SendMessageTimeout's limit as the senders of this system use it
// (abort-if-hung: a window that does not answer in time counts as hung).
inline constexpr std::chrono::milliseconds kSendMessageTimeout{30000};
// Payloads above this are refused on both sides.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

struct window_message {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  std::string data;  // WM_COPYDATA's bytes; empty for other messages
};

using window_procedure = std::function<std::int64_t(const window_message&)>;

class window_server {
 public:
  // Creates the window's endpoint. Fails (valid() false, error() says why)
  // when the class name does not fit, the runtime folder is unusable, or a
  // live window of the same class already answers there. A stale endpoint
  // left by a crashed process is replaced.
  window_server(std::string_view class_name, window_procedure procedure);
  ~window_server();
  window_server(const window_server&) = delete;
  window_server& operator=(const window_server&) = delete;

  bool valid() const { return static_cast<bool>(listen_fd_); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& endpoint() const { return path_; }

  // The message loop: handles messages on the calling thread until quit().
  void run();
  // One turn of the loop: waits up to `wait` for work and handles what came.
  // False once quit() has been called.
  bool pump(std::chrono::milliseconds wait);
  // Ends run() / makes pump() return false; callable from any thread.
  void quit();

  // From now on SIGTERM, SIGINT and SIGHUP reach every pumping server's
  // procedure as WM_CLOSE (on the pumping thread, not in the signal handler).
  static bool close_on_termination_signals();

 private:
  struct connection;
  void accept_peers();
  bool serve(connection& c);  // false: drop the connection

  std::string error_;
  std::filesystem::path path_;
  window_procedure procedure_;
  unique_fd listen_fd_;
  unique_fd wake_fd_;
  std::vector<std::unique_ptr<connection>> connections_;
  bool quitting_ = false;  // owner thread only
};

// What FindWindow returns: the endpoint of a live window.
struct window_handle {
  std::filesystem::path endpoint;
};

// The window of that class, when one is alive (answers a connection).
std::optional<window_handle> find_window(std::string_view class_name);

// Sends and waits for the procedure's result; nothing when the window is
// gone, refuses, or has not answered within `timeout`.
std::optional<std::int64_t> send_message_timeout(const window_handle& window, std::uint32_t message,
                                                 std::uint64_t wparam, std::int64_t lparam,
                                                 std::chrono::milliseconds timeout = kSendMessageTimeout);

// WM_COPYDATA with dwData and the bytes (the sender adds any terminating zero itself).
std::optional<std::int64_t> send_copy_data(const window_handle& window, std::uint64_t dw_data, std::string_view bytes,
                                           std::chrono::milliseconds timeout = kSendMessageTimeout);

}  // namespace platform
