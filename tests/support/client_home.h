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

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace test_support
