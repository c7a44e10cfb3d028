#pragma once
// A repeating timer that owns its thread.
//
// The interval is one of the system's named constants: the timer runs it under
// the deployment's time scale (Trel::scaled), so a whole deployment can run
// faster or slower. The clock is injectable: a test hands in a manual_clock
// and drives the ticks with advance(), sleeping for nothing. The next tick is
// due one interval after the previous one ended (a slow tick delays the rest,
// it never makes them pile up). Ticks run one at a time on the timer's own
// thread; an exception from a tick is logged and the timer goes on.
//
//   Trel::repeating_timer timer_{"procmon", kInterval};  // member, stopped by the owner
//   timer_.start([this] { Scan(); });

#include "foundation/clock.h"
#include "foundation/worker.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Trel {

class repeating_timer {
 public:
  enum class first_tick {
    after_interval,  // the first tick one interval after start
    at_start         // the first tick at once, on the timer's thread
  };

  // `interval` before the time scale; `clock` defaults to the machine's steady clock.
  repeating_timer(std::string name, std::chrono::milliseconds interval, std::shared_ptr<clock> clock = nullptr);
  ~repeating_timer();  // stop()
  repeating_timer(const repeating_timer&) = delete;
  repeating_timer& operator=(const repeating_timer&) = delete;

  // Once per timer; false when it was started or stopped before. Throws
  // std::system_error when no thread can be made.
  bool start(std::function<void()> tick, first_tick first = first_tick::after_interval);

  // Ends the wait at once and joins the thread; a running tick finishes first.
  // From inside a tick it only asks: no tick follows, the owner's stop joins.
  void stop();

  // Whether stop was asked for: a tick that is about to act for the last time
  // looks here first.
  bool stopping() const { return worker_.stop_requested(); }
  // The interval under the time scale.
  std::chrono::milliseconds interval() const { return interval_; }
  clock& time_source() const { return *clock_; }
  // Whether the calling thread is the timer's (a tick is running on it).
  bool on_timer_thread() const { return worker_.on_worker_thread(); }

 private:
  const std::shared_ptr<clock> clock_;
  const std::chrono::milliseconds interval_;
  worker worker_;  // last: stopped before the rest goes
};

}  // namespace Trel
