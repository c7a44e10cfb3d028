#pragma once
// A loopback HTTP server that answers every connection by one script, for
// tests of clients facing a bad server: silent, stalling, trickling,
// endless, resetting or not speaking HTTP. Each connection gets a thread of
// its own and is held open, after the script, until the server ends (or is
// reset, when the script says so); every wait is bounded by the server's
// end.
//
//   test_support::scripted_http_server server({.head = "HTTP/1.1 200 OK\r\n",
//                                              .chunk = "X-Slow: h\r\n", .every = 100ms, .chunks = 600});
//   ... fetch server.base_url() + "/x.torrent" ...

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_support {

struct http_script {
  bool read_request = true;  // false: accept and never read nor answer
  std::string head;          // sent once the request's head has arrived
  std::string chunk;         // then sent `chunks` times, one each `every`
  std::chrono::milliseconds every{0};
  int chunks = 0;            // -1: until the client goes or the server ends
  bool reset = false;        // then reset the connection (RST) instead of holding it open
};

class scripted_http_server {
 public:
  explicit scripted_http_server(http_script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
      throw std::runtime_error("cannot listen");
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~scripted_http_server() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_);
  }
  scripted_http_server(const scripted_http_server&) = delete;
  scripted_http_server& operator=(const scripted_http_server&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t bytes_sent() const { return sent_; }
  // Waits until a connection was accepted (and, when the script reads
  // requests, its request's head has arrived).
  bool wait_for_request(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return asked_.wait_for(lock, bound, [&] { return requests_ > 0; });
  }

 private:
  void accept_all() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits up to `wait` for the server's end; false once it came.
  bool pause(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!stop_) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds::zero()) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
    }
    return false;
  }

  bool send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && !stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    }
    return at == bytes.size();
  }

  // Reads the request's head, so that the client waits for the answer and
  // not for its request to go out.
  bool read_head(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return !stop_;
  }

  void serve(int fd) {
    const bool asked = !script_.read_request || read_head(fd);
    if (asked) {
      std::lock_guard lock(mutex_);
      ++requests_;
      asked_.notify_all();
    }
    if (asked && script_.read_request && send_all(fd, script_.head)) {
      for (int i = 0; (script_.chunks < 0 || i < script_.chunks) && send_all(fd, script_.chunk); ++i)
        if (!pause(script_.every)) break;
    }
    if (script_.reset) {
      // A zero linger time makes the close send a reset, not a goodbye.
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
      while (pause(std::chrono::milliseconds(50))) {
      }
    }
    ::close(fd);
  }

  const http_script script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread acceptor_;
  std::list<std::thread> connections_;  // touched by the acceptor, joined after it
  std::mutex mutex_;
  std::condition_variable asked_;
  int requests_ = 0;
};

}  // namespace test_support
