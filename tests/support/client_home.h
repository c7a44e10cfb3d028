#pragma once
// The client as the end-to-end tests install it: a throw-away folder holding
// the home the built programs run in (HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME,
// XDG_CONFIG_HOME and the deployment file RAVO_CONFIG point inside it) and a
// client folder with the program under test. The programs find their client
// folder from their own path, so each needs a copy there.
//
//   test_support::point_home_into(root_);
//   test_support::place_program(RAVO_PROGRAM, root_ / "client");
//   test_support::place_ui_stand_in(root_ / "client");

#include "foundation/deployment.h"
#include "platform/process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// Makes `root`/home and `root`/run (owner only, as a runtime folder is),
// points the environment at them and at `root`/ravo.json, and gives this
// process the default deployment values (its own requests keep their usual
// time-outs, whatever the file the client reads says).
inline void point_home_into(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "home");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::pair<const char*, const char*> places[] = {{"HOME", "home"},
                                                        {"XDG_RUNTIME_DIR", "run"},
                                                        {"XDG_DATA_HOME", "home/data"},
                                                        {"XDG_CONFIG_HOME", "home/config"},
                                                        {"RAVO_CONFIG", "ravo.json"}};
  for (const auto& [variable, place] : places) ::setenv(variable, (root / place).c_str(), 1);
  Trel::deployment::install(Trel::deployment::from_json("{}"));
}

// Puts the built `program` into `folder` under `name` (its own name when
// empty): a hard link, or a copy where the folders are on two file systems.
inline std::filesystem::path place_program(const std::filesystem::path& program, const std::filesystem::path& folder,
                                           const std::string& name = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path placed = folder / (name.empty() ? program.filename().string() : name);
  std::error_code ec;
  fs::create_hard_link(program, placed, ec);
  if (ec) fs::copy_file(program, placed, fs::copy_options::overwrite_existing);
  return placed;
}

// The user-interface program: something that runs while the core does and
// does nothing else.
inline void place_ui_stand_in(const std::filesystem::path& client) {
  namespace fs = std::filesystem;
  fs::create_directories(client / "ui");
  std::ofstream(client / "ui/RavoLauncher") << "#!/bin/sh\nexec sleep 120\n";
  fs::permissions(client / "ui/RavoLauncher", fs::perms::owner_all);
}

// A program started by a test, its standard output and error appended to a
// log file the test shows when something fails.
struct logged_run {
  int pid = -1;
  int error = 0;                // errno when pid < 0
  std::shared_future<int> ended;  // the exit code, once it has ended
};

inline logged_run start_logged(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  platform::spawn_options options;
  options.stdout_fd = out;
  options.stderr_to_stdout = true;
  auto ended = std::make_shared<std::promise<int>>();
  logged_run run;
  run.ended = ended->get_future().share();
  const auto started = platform::spawn(argv, options);
  if (out >= 0) ::close(out);
  run.pid = started.pid;
  run.error = started.error;
  if (run.pid > 0)
    platform::child_watcher::instance().watch(run.pid, [ended](bool, int code) { ended->set_value(code); });
  return run;
}

}  // namespace test_support
