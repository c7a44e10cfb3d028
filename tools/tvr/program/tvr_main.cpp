// tvr: applies a tvr difference to a file, or makes one (see options.h).
#include "tools/tvr/options.h"

#include <cstdio>

// argv[0] is dropped before parsing. A parse failure prints the error and usage and exits with
// usage's code 1, help prints usage and exits 0, and any other run exits with its outcome's value,
// printing describe and the error on stderr when that is not ok.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const auto cmd = tvr::parse_command_line(args, error);
  if (!cmd) {
    std::fprintf(stderr, "tvr: %s\n%s", error.c_str(), tvr::kUsage);
    return static_cast<int>(tvr::outcome::usage);
  }
  if (cmd->what == tvr::command::mode::help) {
    std::fputs(tvr::kUsage, stdout);
    return 0;
  }
  const tvr::outcome o = cmd->what == tvr::command::mode::make
                             ? tvr::make_file(cmd->make_old, cmd->make_new, cmd->make_diff, cmd->make, error)
                             : tvr::apply_file(cmd->apply, error);
  if (o != tvr::outcome::ok) {
    std::fprintf(stderr, "tvr: %s: %s\n", tvr::describe(o), error.c_str());
  }
  return static_cast<int>(o);
}
