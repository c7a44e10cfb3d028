#pragma once
// Hands each message received on a connection to the handler registered for
// its type. Lives on the connection's I/O thread: handlers are registered
// before the connection opens and run one at a time on that thread, so the
// map needs no lock.
//
//   ferrow::protobuf::message_dispatcher dispatcher;
//   dispatcher.register_handler<chat::LoginResponse>(
//       [](const std::shared_ptr<chat::LoginResponse>& reply) { ... });
//   dispatcher.on_message(ferrow::protobuf::decode(body));

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ferrow::protobuf {

namespace detail {
void report_handler_mismatch(const google::protobuf::Message& message, const std::string& expected);
}

class client_message_handler_base {
 public:
  client_message_handler_base() = default;
  client_message_handler_base(const client_message_handler_base&) = delete;
  client_message_handler_base& operator=(const client_message_handler_base&) = delete;
  virtual ~client_message_handler_base() = default;

  virtual void on_message(const std::shared_ptr<google::protobuf::Message>& message) = 0;
};

// Handler of one generated message class T.
template <class T>
class client_message_handler final : public client_message_handler_base {
 public:
  using callback_type = std::function<void(const std::shared_ptr<T>&)>;

  explicit client_message_handler(callback_type callback) : callback_(std::move(callback)) {}

  void on_message(const std::shared_ptr<google::protobuf::Message>& message) override {
    // Stored under another type's descriptor by mistake: the callback would get
    // an empty pointer, so it is not called at all.
    if (std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(message)) {
      callback_(typed);
    } else {
      detail::report_handler_mismatch(*message, T::descriptor()->full_name());
    }
  }

 private:
  callback_type callback_;
};

class message_dispatcher {
 public:
  using message_ptr = std::shared_ptr<google::protobuf::Message>;
  using callback_type = std::function<void(const message_ptr&)>;

  // Starts with no handlers and a default callback that writes
  // "discarding <full type name>" as a line on standard output.
  message_dispatcher();

  // Registers the handler of T; a later registration of T replaces it.
  template <class T>
  void register_handler(typename client_message_handler<T>::callback_type callback) {
    handlers[T::descriptor()] = std::make_shared<client_message_handler<T>>(std::move(callback));
  }

  // Calls exactly one receiver: the handler of the message's type, else the
  // default callback. An empty pointer calls none.
  void on_message(const message_ptr& message) const;

  // Keyed by the descriptor's address: generated types have one descriptor each.
  std::map<const google::protobuf::Descriptor*, std::shared_ptr<client_message_handler_base>> handlers;
  callback_type default_callback;
};

}  // namespace ferrow::protobuf
