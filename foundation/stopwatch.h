#pragma once
// Named time marks on the steady clock, in milliseconds.
//
// A component that must act at most once in a while, or must know how long ago
// something happened, keeps one Stopwatch (by shared pointer) and marks named
// moments in it. Every operation is serialised by the stopwatch's own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace Trel {

// The steady clock now, in whole milliseconds; only differences mean anything.
std::int64_t steady_now_ms();

class Stopwatch {
 public:
  // Milliseconds now; tests pass a fake one.
  using clock_function = std::function<std::int64_t()>;

  // How long the keep-alive may stay unanswered (before the deployment's time scale).
  static constexpr std::chrono::milliseconds keeplive_timeout{300000};

  // The keep-alive timeout is taken under the deployment's time scale.
  Stopwatch();
  explicit Stopwatch(clock_function clock);
  Stopwatch(clock_function clock, std::chrono::milliseconds keeplive_interval);
  ~Stopwatch();

  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

  // Records now under the name unless it has a mark already (the first wins).
  void mark(std::string_view name);
  // Milliseconds since the name's mark; 0 when it has none.
  std::int64_t elapsed(std::string_view name) const;
  // Sets the mark "keeplive" to now, replacing an older one.
  void remark();
  // Removes the name's mark, so the next mark() sets a fresh one.
  void erase(std::string_view name);
  // True when the keep-alive went unanswered for longer than the interval:
  // the mark "keeplive" is older than that; it is then moved to now, so the
  // next report comes one interval later. Without a mark the watch starts now
  // and nothing is due. One step under the lock: of two threads asking at the
  // same moment only one is told true.
  bool keeplive_due();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace Trel
