/*
 * A tick runs repeatedly on the timer's worker thread. The interval is scaled once, at
 * construction. Each wait targets one interval after the previous tick ended, and a tick's
 * exceptions are logged and swallowed.
 */
#include "foundation/repeating_timer.h"

#include "foundation/deployment.h"
#include "foundation/log.h"

#include <exception>

namespace Trel {

repeating_timer::repeating_timer(std::string name, std::chrono::milliseconds interval, std::shared_ptr<clock> clock)
    : clock_(clock ? std::move(clock) : steady_clock()), interval_(scaled(interval)), worker_(std::move(name)) {}

repeating_timer::~repeating_timer() { stop(); }

bool repeating_timer::start(std::function<void()> tick, first_tick first) {
  // The first due time is taken on the calling thread, before the worker exists.
  const clock::time_point due = first == first_tick::at_start ? clock_->now() : clock_->now() + interval_;
  // Each path on which the worker does not run undoes this with detach_sleeper.
  clock_->attach_sleeper();
  bool started = false;
  try {
    started = worker_.start([clock = clock_, interval = interval_, tick = std::move(tick), due,
                             name = worker_.name()](std::stop_token stop) {
      // The loop ends when sleep_until returns false on a stop. next is computed after the tick,
      // so a slow tick pushes back every later one.
      for (auto next = due; clock->sleep_until(next, stop); next = clock->now() + interval) {
        try {
          tick();
        } catch (const std::exception& e) {
          log::error("timer", "a tick of {} failed: {}", name, e.what());
        } catch (...) {
          log::error("timer", "a tick of {} failed with an unknown exception", name);
        }
      }
    });
  } catch (...) {
    clock_->detach_sleeper();
    throw;
  }
  if (!started) clock_->detach_sleeper();
  return started;
}

void repeating_timer::stop() { worker_.stop(); }

}  // namespace Trel
