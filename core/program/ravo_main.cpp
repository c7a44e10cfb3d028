// Ravo: the client core. It has no window of its own; it serves the
// user-interface program, games and the other local programs until it is
// told to quit.

#include "core/client_core.h"
#include "foundation/folders.h"
#include "foundation/log.h"

#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  Trel::log::set_file(Trel::get_user_data_folder() + "ravo.log");
  try {
    ClientCore core;
    if (!core.Init(std::vector<std::string>(argv, argv + argc))) return 0;
    core.RunWindow();
  } catch (const std::exception& e) {
    Trel::log::error("core", "stopped by an unexpected failure: {}", e.what());
    return 1;
  }
  return 0;
}
