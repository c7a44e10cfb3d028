/*
 * Keeps named millisecond marks in a map behind one mutex, read through a clock function that
 * tests can replace. mark() keeps the first time written for a name, while remark() and
 * keeplive_due() overwrite the one entry under the reserved name "keeplive". keeplive_due()
 * creates that entry on its first call and after that reports true at most once per interval.
 */
#include "foundation/stopwatch.h"

#include "foundation/deployment.h"

#include <map>
#include <mutex>
#include <string>

namespace Trel {
namespace {
constexpr const char* kKeepliveMark = "keeplive";
}

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Stopwatch::impl {
  clock_function clock;
  std::int64_t keeplive_interval_ms;
  mutable std::mutex lock;
  std::map<std::string, std::int64_t, std::less<>> marks;  // guarded by lock
};

Stopwatch::Stopwatch() : Stopwatch(steady_now_ms) {}

Stopwatch::Stopwatch(clock_function clock) : Stopwatch(std::move(clock), scaled(keeplive_timeout)) {}

Stopwatch::Stopwatch(clock_function clock, std::chrono::milliseconds keeplive_interval)
    : impl_(std::make_unique<impl>()) {
  // A null clock function falls back to the steady clock, so impl_->clock() never calls an empty
  // std::function.
  impl_->clock = clock ? std::move(clock) : clock_function(steady_now_ms);
  impl_->keeplive_interval_ms = keeplive_interval.count();
}

Stopwatch::~Stopwatch() = default;

void Stopwatch::mark(std::string_view name) {
  std::lock_guard guard(impl_->lock);
  if (impl_->marks.find(name) == impl_->marks.end()) impl_->marks.emplace(name, impl_->clock());
}

std::int64_t Stopwatch::elapsed(std::string_view name) const {
  std::lock_guard guard(impl_->lock);
  const auto it = impl_->marks.find(name);
  return it == impl_->marks.end() ? 0 : impl_->clock() - it->second;
}

void Stopwatch::remark() {
  std::lock_guard guard(impl_->lock);
  impl_->marks.insert_or_assign(kKeepliveMark, impl_->clock());
}

void Stopwatch::erase(std::string_view name) {
  std::lock_guard guard(impl_->lock);
  if (const auto it = impl_->marks.find(name); it != impl_->marks.end()) impl_->marks.erase(it);
}

bool Stopwatch::keeplive_due() {
  std::lock_guard guard(impl_->lock);
  const std::int64_t now = impl_->clock();
  const auto it = impl_->marks.find(std::string_view(kKeepliveMark));
  if (it == impl_->marks.end()) {
    impl_->marks.emplace(kKeepliveMark, now);
    return false;
  }
  // The test is strictly greater than: with an interval of 300000 ms and a mark at 0, a call at
  // 300000 returns false and one at 300001 returns true.
  if (now - it->second <= impl_->keeplive_interval_ms) return false;
  it->second = now;
  return true;
}

}  // namespace Trel
