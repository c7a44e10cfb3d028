#pragma once
// A chat server for tests: plain TCP on 127.0.0.1 with the frames of
// chat/frame_codec.h. It records every frame it receives in order, answers
// logins (success, with the ravoId given for the passport) and keep-alives,
// acknowledges chat messages with its own ids, pushes messages on request,
// holds what is pushed for a user who is not connected and delivers it at the
// next login, and drops, refuses or corrupts connections on request.
//
//   fake::ChatServer chat;
//   chat.set_user("alice", 42);
//   ... point the client at chat.port() ...
//   chat.wait_for<chat::LoginRequest>(1);
//   chat.push(42, message);

#include "chat/frame_codec.h"
#include "proto/chat_cpp/chat.pb.h"

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// A plain chat message from one user to another, as the server pushes it.
inline chat::UserChatMessage chat_message(std::uint64_t from, std::uint64_t to, std::int64_t id, const std::string& text) {
  chat::UserChatMessage m;
  m.set_id(id);
  m.set_message_type(chat::ChatNormalMessage);
  m.set_sender_ravo_id(from);
  m.set_receiver_ravo_id(to);
  m.set_content(text);
  m.set_timestamp(1700000000);
  return m;
}

class ChatServer {
 public:
  ChatServer();
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  int port() const { return port_; }

  // The ravoId a login with this passport gets (unknown passports: 1).
  void set_user(const std::string& passport, std::uint64_t ravoId);
  // Logins are refused (is_succeed false) while set.
  void refuse_logins(bool refuse);
  // Login requests get no answer while set.
  void ignore_logins(bool ignore);
  // Keep-alive requests get no answer while set.
  void ignore_keepalives(bool ignore);
  // New connections are closed at once while set.
  void refuse_connections(bool refuse);
  // Closes every open connection now.
  void drop_connections();
  // Closes each connection right after the next login request arrives, before answering.
  void drop_after_next_login();

  // Sends the message to the user's connection, or holds it until the user's
  // next login (also when the connection goes before the message is out).
  void push(std::uint64_t ravoId, const google::protobuf::Message& message);
  // Sends raw bytes on every open connection.
  void send_raw(const std::string& bytes);
  // Sends chat messages from `from` with the ids first, first + 1, ... to the
  // user's open connection without pause until `length` has passed or the
  // connection goes; a client that stops reading holds the server back.
  // Returns how many went out whole.
  std::int64_t flood(std::uint64_t ravoId, std::uint64_t from, std::int64_t first, std::chrono::milliseconds length);
  // The same with any frames: frame(0), frame(1), ... (each a whole frame,
  // as ferrow::protobuf::encode makes it) to the user's open connection
  // until `length` has passed or the connection goes. Returns how many went
  // out whole.
  std::int64_t flood_frames(std::uint64_t ravoId, std::chrono::milliseconds length,
                            const std::function<std::string(std::int64_t)>& frame);

  // Every message received, in order.
  std::vector<std::shared_ptr<google::protobuf::Message>> received() const;
  template <class T>
  std::vector<std::shared_ptr<T>> received_of() const {
    std::vector<std::shared_ptr<T>> out;
    for (auto& m : received())
      if (auto typed = std::dynamic_pointer_cast<T>(m)) out.push_back(typed);
    return out;
  }
  // Waits (bounded) until at least n messages of the type arrived.
  template <class T>
  bool wait_for(std::size_t n, std::chrono::milliseconds at_most = std::chrono::seconds(20)) const {
    return wait_until([&] { return received_of<T>().size() >= n; }, at_most);
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds at_most) const;
  // The chat messages received whose acknowledgement went out whole, in order.
  std::vector<std::shared_ptr<google::protobuf::Message>> acknowledged() const;
  std::size_t received_count() const;
  std::size_t connection_count() const;  // accepted so far
  std::size_t open_connections() const;

 private:
  struct connection;
  void accept_loop();
  void serve(std::shared_ptr<connection> c);
  void handle(const std::shared_ptr<connection>& c, const std::shared_ptr<google::protobuf::Message>& m);
  // False when the connection went before the whole frame was out.
  bool write(const std::shared_ptr<connection>& c, const std::string& frame);
  // The user's open connection, or none.
  std::shared_ptr<connection> connection_of(std::uint64_t ravoId);
  // Writes the bytes whole before `end` plus a grace, or closes the connection (false).
  bool write_by(const std::shared_ptr<connection>& c, const std::string& bytes,
                std::chrono::steady_clock::time_point end);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<google::protobuf::Message>> received_;
  std::vector<std::shared_ptr<google::protobuf::Message>> acknowledged_;
  std::vector<std::shared_ptr<connection>> connections_;
  std::vector<std::thread> threads_;
  std::map<std::string, std::uint64_t> users_;
  std::map<std::uint64_t, std::deque<std::string>> held_;
  std::int64_t next_id_ = 1000;
  std::size_t accepted_ = 0;
  bool refuse_logins_ = false, ignore_logins_ = false, ignore_keepalives_ = false, refuse_connections_ = false,
       drop_after_login_ = false;
};

}  // namespace fake
