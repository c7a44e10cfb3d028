#pragma once
// A warning that can come once per message from the chat server: the first is
// written at once; those that follow within the interval are only counted,
// and the next one written after it says how many were left out. A server
// that sends without pause then costs the log a line per interval, not one
// per message.
//
//   static chat_store::repeated_warning failures("chat store");
//   failures.note(fmt::format("storing a chat message failed: {}", why));

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace chat_store {

class repeated_warning {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  explicit repeated_warning(std::string component, std::chrono::milliseconds interval = kInterval);

  // Writes the text now, or counts it when a line went out less than an
  // interval ago.
  void note(std::string_view text);
  // The line note() would write at `now`, or nothing when it only counts.
  std::optional<std::string> line_at(std::chrono::steady_clock::time_point now, std::string_view text);

 private:
  const std::string component_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;  // guards the two below
  std::optional<std::chrono::steady_clock::time_point> written_;
  std::size_t left_out_ = 0;
};

}  // namespace chat_store
