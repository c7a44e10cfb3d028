#pragma once
// One TCP connection to one server over which protocol-buffers messages travel
// in the frames of frame_codec.h. The subclass says where to connect, logs in
// when the connection stands, and ticks a keep-alive; this class connects,
// reads frames without end and hands each decoded message to its dispatcher,
// writes queued frames in order, and on any error drops the connection, waits
// the reconnect delay and connects again.
//
// Threads: the connection's state belongs to one I/O sequence (a
// Trel::sequence), which runs the attempts, every dispatch, the subclass's
// connection slots and both callbacks; one keep-alive thread (a
// Trel::repeating_timer) runs keepalive(). Both are made once, so a second
// connect() reuses them. connect(), close(), send() and handle_error() may be
// called from any thread: they post their work to the sequence and wake it
// (send() hands its frame to the serve round through a small outbox).
// A standing connection is served one poll round per task, each posting the
// next behind what was posted meanwhile; the reconnect wait is a delayed
// task. The subclass calls shutdown() in its destructor, before its own
// members go.
//
// A connection that stands but has stalled is left as after an error: a
// frame begun and not ended within the stall time-out (a length announcing
// more than ever comes, while what comes next feeds the announced body), or
// an answer the subclass awaits (await_answer) not come within it. A server
// that keeps completing frames is never left for being slow.

#include "chat/message_dispatcher.h"
#include "foundation/repeating_timer.h"
#include "foundation/sequence.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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
    // A frame left incomplete, or an awaited answer missing, this long ends
    // the connection.
    std::chrono::milliseconds stall_timeout{300001};
  };

  explicit tcp_client(timing times);
  virtual ~tcp_client();
  tcp_client(const tcp_client&) = delete;
  tcp_client& operator=(const tcp_client&) = delete;

  virtual void init() = 0;
  virtual void keepalive() = 0;
  // The connection was lost (on the I/O sequence).
  virtual void on_disconnected() = 0;
  // After each attempt (on the I/O sequence).
  virtual void on_connect_result(bool connected) = 0;
  // Host text and port; an empty host leaves the connection down until the
  // reconnect delay has passed.
  virtual std::pair<std::string, int> get_server_address() = 0;

  // The computer's host name, for the subclass's requests.
  const std::string& local_host_name() const { return host_name_; }
  // Called with the state after each attempt and at each loss (I/O
  // sequence). Set on the sequence, behind what was posted before it.
  void set_connection_callback(std::function<void(bool)> callback);
  // Called with false whenever a connection is closed (I/O sequence).
  void set_close_callback(std::function<void(bool)> callback);

  // Starts the I/O sequence on the first call; later calls drop the current
  // connection (or end the reconnect wait) and connect again at once.
  void connect();
  // Queues one complete frame for the standing connection; false, and the
  // frame dropped, when none stands. A frame never goes out on a later
  // connection than the one standing when it was queued.
  bool send(std::string frame);
  bool is_connected() const { return live_.load() != 0; }
  // When the standing connection last delivered bytes (or was made); any
  // thread.
  std::chrono::steady_clock::time_point last_input() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_input_.load()));
  }
  // Starts the keep-alive ticks; once per client.
  void start_keepalive();
  // Drops the standing connection, with a log line naming `why`, and
  // reconnects after the delay (any thread). Once per connection: a second
  // call for it, or one that comes after it went, does nothing.
  void handle_error(std::string why);
  // Drops the connection and stays down until the next connect().
  void close();
  // Ends the keep-alive thread and the I/O sequence (a standing connection
  // is closed, with its slots) and waits for them; idempotent.
  void shutdown();

 protected:
  // On the I/O sequence (the connection slots, the message handlers): the
  // standing connection is left, as after an error, unless answer_arrived()
  // comes within the stall time-out; `what` names the request in the log
  // line. One awaited at a time; the connection's end forgets it.
  void await_answer(const char* what);
  void answer_arrived();

  protobuf::message_dispatcher dispatcher;

 private:
  enum class phase {
    idle,     // none wanted, or asked to close
    waiting,  // an attempt is posted (at once or after the reconnect delay)
    serving,  // a connection stands and a serve round is posted
  };

  // Posts an attempt at once, or after the reconnect delay; voids any
  // attempt posted before.
  void schedule_attempt(bool now);
  // One attempt: finds the server, connects, runs the slots, then serves or
  // goes to finish_connection.
  void attempt(std::uint64_t round);
  int open_connection(const std::string& host, int port, std::stop_token stop);
  // One poll round of the standing connection `connection`.
  void serve_round(std::uint64_t connection);
  // Reads and writes what the poll found ready; false when the connection
  // ends.
  bool exchange(short events);
  // Ends the connection (or the failed attempt): the slots, the socket, then
  // what comes next.
  void finish_connection();
  // False when the input holds a length the connection cannot go on from.
  bool take_frames(std::string& input);
  // When the standing connection stalls unless something comes first (the
  // time_point's max when nothing is awaited).
  std::chrono::steady_clock::time_point stall_due() const;
  // Why the standing connection has stalled by `now`; empty when it has not.
  std::string stalled(std::chrono::steady_clock::time_point now) const;
  void wake();
  bool interrupted() const;

  const timing times_;
  std::string host_name_;
  int wake_fd_ = -1;
  // The standing connection's number, 0 when none stands: written on the
  // sequence, read anywhere.
  std::atomic<std::uint64_t> live_{0};
  std::atomic<std::chrono::steady_clock::rep> last_input_{0};
  std::atomic<bool> keepalive_started_{false};

  // The hand-over from send() to the serve round, which empties it: a frame
  // a post would cost more than the frame's write.
  std::mutex outbox_mutex_;  // guards outbox_ only
  std::deque<std::pair<std::uint64_t, std::string>> outbox_;  // frames waiting, with their connection

  // Belong to io_.
  bool wanted_ = false;         // a connection should stand
  bool reconnect_now_ = false;  // end the current connection, connect again at once
  bool error_ = false;          // end the current connection, then wait
  phase phase_ = phase::idle;
  std::uint64_t round_ = 0;        // numbers the attempts posted: an older one is void
  std::uint64_t connections_ = 0;  // numbers the connections made
  int fd_ = -1;
  std::string input_;              // read, not yet a whole frame
  std::string output_;             // being written, from written_ on
  std::size_t written_ = 0;
  std::chrono::steady_clock::time_point frame_began_;  // the first byte of input_ came
  const char* awaited_ = nullptr;                      // an answer awaited, or none
  std::chrono::steady_clock::time_point answer_due_;
  std::function<void(bool)> connection_callback_;
  std::function<void(bool)> close_callback_;

  Trel::repeating_timer keepalive_timer_;
  Trel::sequence io_;  // last: stopped first
};

}  // namespace ferrow
