#pragma once
// Starting the client core on a free local API port when tests run in
// parallel: a port free when the test chose it may be taken by another test
// before the client core binds it. The client core then logs "bind socket
// failed" and runs on without its local API; the test starts it again on
// another free port.
//
//   test_support::port_race race([&] { return Output(); });
//   bool up = test_support::start_on_free_port(port_, race,
//       [&](int port) { WriteConfig(port); Spawn(); return Eventually([&] { return Answers() || Ended() || race.lost(); }) && !Ended(); },
//       [&] { Kill(); });

#include "tests/support/free_port.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace test_support {

// Tells whether the run begun last lost its port, from the program's output.
class port_race {
 public:
  // The first run's output starts at `from` (by default: what the output holds now).
  explicit port_race(std::function<std::string()> output, std::size_t from = std::string::npos)
      : output_(std::move(output)), from_(from == std::string::npos ? output_().size() : from) {}
  // Another run begins: what the output holds now belongs to earlier runs.
  void begin() { from_ = output_().size(); }
  bool lost() const { return output_().find("bind socket failed", from_) != std::string::npos; }

 private:
  std::function<std::string()> output_;
  std::size_t from_ = 0;
};

// Up to `attempts` runs of `run(port)`, which writes the port where the
// client core reads it, starts it (the first run may have been started
// already) and waits until it answers, ends or race.lost(); true when it
// answers. After a lost bind, `abandon()` ends that run and `port` moves to
// another free port.
inline bool start_on_free_port(int& port, port_race& race, const std::function<bool(int port)>& run,
                               const std::function<void()>& abandon, int attempts = 3) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) race.begin();
    const bool up = run(port);
    if (!race.lost()) return up;
    abandon();
    port = free_loopback_port();
  }
  return false;
}

}  // namespace test_support
