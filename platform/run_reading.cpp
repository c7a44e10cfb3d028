#include "platform/run_reading.h"

#include "platform/unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>

namespace platform {

run_result run_reading(const std::vector<std::string>& argv, spawn_options options,
                       const std::function<void(std::string_view)>& chunk, const std::stop_token& stop,
                       std::chrono::milliseconds grace) {
  unique_fd readEnd, writeEnd;
  if (!make_pipe(readEnd, writeEnd)) return {};
  unique_fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return {};
  options.stdout_fd = writeEnd.get();
  options.stderr_to_stdout = true;
  options.own_process_group = true;
  const spawn_result child = spawn(argv, options);
  writeEnd.reset();
  if (child.pid < 0) return {};
  // Taken before the watcher can reap the program: a signal sent through it
  // never reaches another process that took the program's number.
  const unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  auto exited = std::make_shared<std::promise<int>>();
  auto code = exited->get_future();
  child_watcher::instance().watch(child.pid, [exited](bool, int exitCode) { exited->set_value(exitCode); });
  const auto signal = [&](int number) {
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), number, nullptr, 0);
    else ::kill(child.pid, number);
  };
  const std::stop_callback onStop(stop, [&wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
  });

  enum class Phase { running, asked, killed } phase = Phase::running;
  std::chrono::steady_clock::time_point deadline;
  // A whole pipe's worth at a time: a listing of many entries runs to
  // megabytes, and smaller reads keep the program waiting on a full pipe.
  constexpr std::size_t kBuffer = 64 * 1024;
  const auto buffer = std::make_unique<char[]>(kBuffer);
  for (;;) {
    if (phase == Phase::asked && std::chrono::steady_clock::now() >= deadline) {
      signal(SIGKILL);
      phase = Phase::killed;
    }
    int timeout = -1;
    if (phase == Phase::asked) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, phase == Phase::running ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (phase == Phase::running && fds[1].revents != 0) {
      signal(SIGTERM);
      phase = Phase::asked;
      deadline = std::chrono::steady_clock::now() + grace;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(readEnd.get(), buffer.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    chunk(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  // The output has ended, and so, nearly always, has the program; one that
  // closed its output early still ends within the grace once stopped.
  if (phase != Phase::killed && stop.stop_requested()) {
    if (phase == Phase::running) deadline = std::chrono::steady_clock::now() + grace;
    if (code.wait_until(deadline) != std::future_status::ready) signal(SIGKILL);
  }
  const int exitCode = code.get();
  return {exitCode, exitCode != 0 && (phase != Phase::running || stop.stop_requested())};
}

}  // namespace platform
