#pragma once
// One TCP connection to one server over which protocol-buffers messages travel
// in the frames of frame_codec.h. The subclass says where to connect, logs in
// when the connection stands, and ticks a keep-alive; this class connects,
// reads frames without end and hands each decoded message to its dispatcher,
// writes queued frames in order, and on any error drops the connection, waits
// the reconnect delay and connects again.
//
// Threads: one I/O thread (a Trel::worker) runs the connection, every
// dispatch, the subclass's connection slots and both callbacks; one keep-alive
// thread (a Trel::repeating_timer) runs keepalive(). Both are made once, so a
// second connect() reuses them. send() and handle_error() may be called from
// any thread. The subclass calls shutdown() in its destructor, before its own
// members go.

#include "chat/message_dispatcher.h"
#include "foundation/repeating_timer.h"
#include "foundation/worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

namespace ferrow {

class tcp_client : public std::enable_shared_from_this<tcp_client> {
 public:
  // Both before the deployment's time scale.
  struct timing {
    std::chrono::milliseconds reconnect_delay{std::chrono::seconds(100)};
    std::chrono::milliseconds keepalive_interval{std::chrono::seconds(60)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  };

  explicit tcp_client(timing times);
  virtual ~tcp_client();
  tcp_client(const tcp_client&) = delete;
  tcp_client& operator=(const tcp_client&) = delete;

  virtual void init() = 0;
  virtual void keepalive() = 0;
  // The connection was lost (on the I/O thread).
  virtual void on_disconnected() = 0;
  // After each attempt (on the I/O thread).
  virtual void on_connect_result(bool connected) = 0;
  // Host text and port; an empty host leaves the connection down until the
  // reconnect delay has passed.
  virtual std::pair<std::string, int> get_server_address() = 0;

  // The computer's host name, for the subclass's requests.
  const std::string& local_host_name() const { return host_name_; }
  // Called with the state after each attempt and at each loss (I/O thread).
  void set_connection_callback(std::function<void(bool)> callback);
  // Called with false whenever a connection is closed (I/O thread).
  void set_close_callback(std::function<void(bool)> callback);

  // Starts the I/O thread on the first call; later calls drop the current
  // connection (or end the reconnect wait) and connect again at once.
  void connect();
  // Queues one complete frame; false, and the frame dropped, when no
  // connection stands.
  bool send(std::string frame);
  bool is_connected() const { return connected_.load(); }
  // Starts the keep-alive ticks; once per client.
  void start_keepalive();
  // Drops the connection and reconnects after the delay (any thread).
  void handle_error(const char* why);
  // Drops the connection and stays down until the next connect().
  void close();
  // Ends both threads and waits for them; idempotent.
  void shutdown();

 protected:
  protobuf::message_dispatcher dispatcher;

 private:
  void io_loop(std::stop_token stop);
  int open_connection(const std::string& host, int port, std::stop_token stop);
  // Serves one connection until it fails or is asked to end.
  void serve(int fd, std::stop_token stop);
  // False when the input holds a length the connection cannot go on from.
  bool take_frames(std::string& input);
  void wake();
  bool interrupted() const;  // expects mutex_ held

  const timing times_;
  std::string host_name_;
  int wake_fd_ = -1;
  std::atomic<bool> connected_{false};

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> queue_;  // frames waiting for the socket
  bool wanted_ = false;            // a connection should stand
  bool reconnect_now_ = false;     // end the current connection or wait, connect again
  bool error_ = false;             // end the current connection, then wait
  bool io_started_ = false;
  bool keepalive_started_ = false;
  std::function<void(bool)> connection_callback_;
  std::function<void(bool)> close_callback_;

  Trel::repeating_timer keepalive_timer_;
  Trel::worker io_;  // last: stopped first
};

}  // namespace ferrow
