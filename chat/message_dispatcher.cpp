/*
 * Routes each decoded message to the handler stored under its descriptor, falling back to a
 * default callback that prints a discard line; the mismatch report logs a handler whose type
 * differs from the key it was stored under.
 */
#include "chat/message_dispatcher.h"

#include "chat/detail/output.h"
#include "foundation/log.h"

namespace ferrow::protobuf {

message_dispatcher::message_dispatcher()
    : default_callback([](const message_ptr& message) {
        detail::print_line("discarding " + message->GetDescriptor()->full_name());
      }) {}

void message_dispatcher::on_message(const message_ptr& message) const {
  if (!message) return;
  // A key whose handler pointer is empty falls through to the default callback.
  if (auto it = handlers.find(message->GetDescriptor()); it != handlers.end() && it->second) {
    it->second->on_message(message);
  } else if (default_callback) {
    default_callback(message);
  }
}

namespace detail {

void report_handler_mismatch(const google::protobuf::Message& message, const std::string& expected) {
  Trel::log::error("ferrow", "handler of {} registered for {}; message dropped", expected,
                   message.GetDescriptor()->full_name());
}

}  // namespace detail
}  // namespace ferrow::protobuf
