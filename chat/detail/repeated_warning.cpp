/*
 * Limits one kind of warning to one log line per interval, with a count of the lines left out.
 * line_at makes the decision under the mutex and returns the text to write. note then logs that
 * text outside the lock.
 */
#include "chat/detail/repeated_warning.h"

#include "foundation/log.h"

namespace chat_store {

repeated_warning::repeated_warning(std::string component, std::chrono::milliseconds interval)
    : component_(std::move(component)), interval_(interval) {}

std::optional<std::string> repeated_warning::line_at(std::chrono::steady_clock::time_point now,
                                                     std::string_view text) {
  std::lock_guard lock(mutex_);
  // The first call always writes, because written_ starts empty. With a 10 s interval and notes at
  // 0, 3, 7 and 12 s, the first is written, the next two are counted, and the line at 12 s ends
  // with "(2 more like it ...)".
  if (written_ && now - *written_ < interval_) {
    ++left_out_;
    return std::nullopt;
  }
  written_ = now;
  std::string line(text);
  if (left_out_ > 0) line += fmt::format(" ({} more like it since the last line)", left_out_);
  left_out_ = 0;
  return line;
}

void repeated_warning::note(std::string_view text) {
  // The steady clock is used so that changes to the wall clock do not shift the interval.
  if (auto line = line_at(std::chrono::steady_clock::now(), text)) Trel::log::warning(component_, "{}", *line);
}

}  // namespace chat_store
