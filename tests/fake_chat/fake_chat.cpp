/*
 * Serves a chat protocol of 4-byte length-prefixed protobuf frames on a loopback port for tests.
 * An acceptor thread takes connections and runs one serving thread for each, which cuts complete
 * frames from its input and passes the decoded messages to handle. handle records every message
 * and answers logins, keepalives and chat messages according to switches the test sets; on login
 * it also delivers frames held for that user. Shared state sits behind mutex_, and changed_ is
 * notified on changes so wait_until wakes; each connection's own write_mutex keeps its writes from
 * interleaving. push, flood and send_raw send to the client; push and handle hold frames they
 * could not write until the user's next login.
 */
#include "tests/fake_chat/fake_chat.h"

#include "proto/chat_cpp/chat.pb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <stdexcept>

namespace fake {

// ravoId stays 0 until a login answers. close_now uses exchange so shutdown runs only once;
// shutdown, not close, wakes the serving thread's recv while the descriptor stays valid until the
// destructor closes it.
struct ChatServer::connection {
  int fd = -1;
  std::uint64_t ravoId = 0;  // after a login
  std::mutex write_mutex;
  std::atomic<bool> open{true};
  void close_now() {
    if (open.exchange(false)) ::shutdown(fd, SHUT_RDWR);
  }
};

// The address keeps port 0, so the kernel picks a free port, and getsockname reads it back into
// port_.
ChatServer::ChatServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("fake chat server: cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ and the listener's shutdown end accept_loop before it is joined and the listener
// closed. The serving threads are joined outside mutex_ because serve takes mutex_ as it ends;
// descriptors are closed only once no thread uses them.
ChatServer::~ChatServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->close_now();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (auto& c : connections_) ::close(c->fd);
}

void ChatServer::accept_loop() {
  while (!stopping_) {
    // The 100 ms poll time-out makes the loop recheck stopping_ at least that often.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Refused connections are counted too, so connection_count includes them.
    ++accepted_;
    if (refuse_connections_) {
      ::close(fd);
      changed_.notify_all();
      continue;
    }
    auto c = std::make_shared<connection>();
    c->fd = fd;
    connections_.push_back(c);
    // The thread holds its own shared_ptr, so the connection stays alive as long as it runs.
    threads_.emplace_back([this, c] { serve(c); });
    changed_.notify_all();
  }
}

void ChatServer::serve(std::shared_ptr<connection> c) {
  std::string input;
  char buffer[65536];
  while (c->open) {
    const ssize_t n = ::recv(c->fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    // Handles every complete frame in the buffer. For example, with 10 bytes buffered and a header
    // giving a length of 8, only 6 payload bytes are there, so all 10 wait for more input.
    while (input.size() - at >= 4) {
      const auto* field = reinterpret_cast<const std::uint8_t*>(input.data() + at);
      auto length = ferrow::protobuf::read_frame_length(std::span<const std::uint8_t, 4>(field, 4));
      if (!length) {
        // A header that read_frame_length rejects closes the connection; clearing open also ends
        // the outer loop.
        c->close_now();
        break;
      }
      if (input.size() - at - 4 < *length) break;
      auto message = ferrow::protobuf::decode(std::string_view(input).substr(at + 4, *length));
      // A payload that fails to decode is still consumed, and it is skipped.
      at += 4 + *length;
      if (message) handle(c, message);
    }
    // Only consumed bytes are removed, so a partial frame stays at the front.
    input.erase(0, at);
  }
  // The notify under the lock lets waiters see open_connections drop.
  c->open = false;
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

// Replies are decided under mutex_ and written after it is released, so a slow socket does not
// block other threads. drop_after_login_ acts once; an unknown passport gets ravoId 1; the swap
// empties that user's held queue.
void ChatServer::handle(const std::shared_ptr<connection>& c, const std::shared_ptr<google::protobuf::Message>& m) {
  std::vector<std::string> replies;
  std::shared_ptr<google::protobuf::Message> acknowledging;
  std::deque<std::string> delivering;  // held for this user, after the login's answer
  bool drop = false;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(m);
    if (auto login = std::dynamic_pointer_cast<chat::LoginRequest>(m)) {
      if (drop_after_login_) {
        drop_after_login_ = false;
        drop = true;
      } else if (!ignore_logins_) {
        chat::LoginResponse reply;
        reply.set_is_succeed(!refuse_logins_);
        if (!refuse_logins_) {
          auto found = users_.find(login->passport());
          c->ravoId = found == users_.end() ? 1 : found->second;
          reply.set_ravo_id(c->ravoId);
          reply.set_login_name(login->passport());
        }
        replies.push_back(ferrow::protobuf::encode(reply));
        if (!refuse_logins_) delivering.swap(held_[c->ravoId]);
      }
    } else if (auto keepalive = std::dynamic_pointer_cast<chat::KeepaliveRequest>(m)) {
      if (!ignore_keepalives_) {
        chat::KeepaliveResponse reply;
        reply.set_sequence(keepalive->sequence());
        replies.push_back(ferrow::protobuf::encode(reply));
      }
    } else if (auto sent = std::dynamic_pointer_cast<chat::UserChatMessage>(m)) {
      chat::UserChatMessageResopnse reply;
      reply.set_id(next_id_++);
      reply.set_from_client(sent->from_client());
      reply.set_sequence(sent->sequence());
      reply.set_is_succeed(true);
      replies.push_back(ferrow::protobuf::encode(reply));
      acknowledging = m;
    }
    changed_.notify_all();
  }
  if (drop) {
    c->close_now();
    return;
  }
  bool written = true;
  // Every reply is tried even after a failure, and written ends false if any write failed. After
  // that, held frames are sent only while writes keep succeeding, and the failed one and the rest
  // keep their order.
  for (auto& frame : replies) written = write(c, frame) && written;
  std::deque<std::string> undelivered;
  for (auto& frame : delivering)
    if (!written || !(written = write(c, frame))) undelivered.push_back(std::move(frame));
  std::lock_guard lock(mutex_);
  // A chat message counts as acknowledged only when its reply, and any held frames after it, were
  // all written.
  if (acknowledging && written) acknowledged_.push_back(acknowledging);
  // What the connection's end kept from the user waits for the next login, first.
  auto& held = held_[c->ravoId];
  held.insert(held.begin(), undelivered.begin(), undelivered.end());
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE. Returns false when the connection closes before the whole frame has gone.
bool ChatServer::write(const std::shared_ptr<connection>& c, const std::string& frame) {
  std::lock_guard lock(c->write_mutex);
  std::size_t done = 0;
  while (done < frame.size() && c->open) {
    const ssize_t n = ::send(c->fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == frame.size();
}

void ChatServer::set_user(const std::string& passport, std::uint64_t ravoId) {
  std::lock_guard lock(mutex_);
  users_[passport] = ravoId;
}
void ChatServer::refuse_logins(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_logins_ = refuse;
}
void ChatServer::ignore_logins(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_logins_ = ignore;
}
void ChatServer::ignore_keepalives(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_keepalives_ = ignore;
}
void ChatServer::refuse_connections(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_connections_ = refuse;
}
void ChatServer::drop_after_next_login() {
  std::lock_guard lock(mutex_);
  drop_after_login_ = true;
}

void ChatServer::drop_connections() {
  std::lock_guard lock(mutex_);
  for (auto& c : connections_) c->close_now();
}

// Writes to the last open connection logged in as this user; with no such connection the frame is
// held for the next login.
void ChatServer::push(std::uint64_t ravoId, const google::protobuf::Message& message) {
  const std::string frame = ferrow::protobuf::encode(message);
  std::shared_ptr<connection> target;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
      if (c->open && c->ravoId == ravoId) target = c;
    if (!target) {
      held_[ravoId].push_back(frame);
      return;
    }
  }
  if (!write(target, frame)) {
    // The connection went first: the user gets the message at the next
    // login, as a server that holds messages for the offline does.
    std::lock_guard lock(mutex_);
    held_[ravoId].push_back(frame);
  }
}

// The bytes are neither framed nor encoded here; write failures are ignored.
void ChatServer::send_raw(const std::string& bytes) {
  std::vector<std::shared_ptr<connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
      if (c->open) open.push_back(c);
  }
  for (auto& c : open) write(c, bytes);
}

std::shared_ptr<ChatServer::connection> ChatServer::connection_of(std::uint64_t ravoId) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<connection> target;
  for (auto& c : connections_)
    if (c->open && c->ravoId == ravoId) target = c;
  return target;
}

// Sends without blocking, with 100 ms polls between tries. EAGAIN only means another try, and
// writing stops 10 s past end or when the connection closes.
bool ChatServer::write_by(const std::shared_ptr<connection>& target, const std::string& bytes,
                          std::chrono::steady_clock::time_point end) {
  // Written in pieces between looks at the clock: a client that reads
  // nothing for long holds the flood only a little past its end.
  std::size_t done = 0;
  std::lock_guard lock(target->write_mutex);
  while (done < bytes.size() && target->open && std::chrono::steady_clock::now() < end + std::chrono::seconds(10)) {
    pollfd p{target->fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::send(target->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0 && errno != EAGAIN) return false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (done < bytes.size()) {
    // The rest of a cut frame would never come: the connection ends with it.
    target->close_now();
    return false;
  }
  return true;
}

// Sends batches of 64 chat messages numbered upward from first, and returns only fully written
// batches: three batches return 192, with numbers first to first+191. Returns 0 with no open
// connection for the user.
std::int64_t ChatServer::flood(std::uint64_t ravoId, std::uint64_t from, std::int64_t first,
                              std::chrono::milliseconds length) {
  auto target = connection_of(ravoId);
  if (!target) return 0;
  constexpr int kBatch = 64;  // messages per write
  const auto end = std::chrono::steady_clock::now() + length;
  std::int64_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string batch;
    for (int i = 0; i < kBatch; ++i)
      batch += ferrow::protobuf::encode(chat_message(from, ravoId, first + sent + i, "flood " + std::to_string(first + sent + i)));
    if (!write_by(target, batch, end)) return sent;
    sent += kBatch;
  }
  return sent;
}

// frame(sent) builds the frame with that index, so the first frame is frame(0).
std::int64_t ChatServer::flood_frames(std::uint64_t ravoId, std::chrono::milliseconds length,
                                      const std::function<std::string(std::int64_t)>& frame) {
  auto target = connection_of(ravoId);
  if (!target) return 0;
  const auto end = std::chrono::steady_clock::now() + length;
  std::int64_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (!write_by(target, frame(sent), end)) return sent;
    ++sent;
  }
  return sent;
}

std::vector<std::shared_ptr<google::protobuf::Message>> ChatServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// done runs without mutex_ held, then the loop waits up to 20 ms on changed_, so a change is seen
// either by notification or by the next recheck; done gets one last check after the deadline.
bool ChatServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds at_most) const {
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return done();
}

std::vector<std::shared_ptr<google::protobuf::Message>> ChatServer::acknowledged() const {
  std::lock_guard lock(mutex_);
  return acknowledged_;
}

std::size_t ChatServer::received_count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

// Counts every accepted connection since start, including refused and closed ones.
std::size_t ChatServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t ChatServer::open_connections() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& c : connections_) n += c->open ? 1 : 0;
  return n;
}

}  // namespace fake
