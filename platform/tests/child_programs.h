#pragma once
// Child programs in tests: the helper program of tests/platform_peer, the
// reports of one started program, a program run to its end.

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// The helper program built from tests/platform_peer.
inline std::filesystem::path peer_program() {
  const char* dir = ::getenv("RAVO_TEST_BINARY_DIR");
  return std::filesystem::path(dir ? dir : ".") / "tests/platform_peer/platform_peer";
}

// Every report of one started program. settle() waits for the first, then
// for the watcher to pass a later marker, so a second report would be seen.
struct exit_reports {
  using outcome = std::vector<std::pair<bool, int>>;
  std::mutex mutex;
  outcome calls;
  std::promise<void> first;

  platform::exit_callback callback() {
    return [this](bool started, int code) {
      std::lock_guard lock(mutex);
      calls.push_back({started, code});
      if (calls.size() == 1) first.set_value();
    };
  }
  outcome settle() {
    EXPECT_EQ(first.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::promise<void> marker;
    platform::child_watcher::instance().report_not_started([&](bool, int) { marker.set_value(); });
    marker.get_future().wait();
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct run_result {
  bool started = false;
  int exit_code = -1;
  std::string output;
};

// Runs a program to its end and collects its standard output (bounded wait).
inline run_result run_program(const std::vector<std::string>& argv, platform::spawn_options options = {}) {
  run_result r;
  platform::unique_fd read_end, write_end;
  if (!platform::make_pipe(read_end, write_end)) return r;
  options.stdout_fd = write_end.get();
  auto ended = std::make_shared<std::promise<std::pair<bool, int>>>();
  auto future = ended->get_future();
  platform::start(argv, options, [ended](bool started, int code) { ended->set_value({started, code}); });
  write_end.reset();
  platform::read_all(read_end.get(), r.output);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return r;
  auto [started, code] = future.get();
  r.started = started;
  r.exit_code = code;
  return r;
}

inline run_result run_peer(std::vector<std::string> args) {
  args.insert(args.begin(), peer_program().string());
  return run_program(args);
}

}  // namespace test_support
