// RODivizod <package>: installs a client package over the client folder this
// program lies in, then starts the client core again.

#include "foundation/folders.h"
#include "foundation/log.h"
#include "tools/client_installer/client_installer.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace {

constexpr char kUsage[] =
    "usage: RODivizod <client package .zip>\n"
    "Installs a client package over the client folder this program lies in: closes a\n"
    "running Ravo, unpacks the package beside the folder, checks it, swaps the two\n"
    "folders in one step (keeping ravo.json) and starts Ravo -su.\n"
    "Exit codes: 0 installed, 2 bad arguments, 3 not a client package, 4 the client\n"
    "still runs, 5 package refused, 6 the folders could not be swapped.\n"
    "Its log: <data home>/Ravo/userdata/installer.log.\n";

}  // namespace

int main(int argc, char** argv) {
  // Asked for its usage it touches nothing, not even its log.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Trel::log::set_file(Trel::get_user_data_folder() + "installer.log");
  if (argc != 2) {
    Trel::log::error("installer", "usage: RODivizod <client package .zip>");
    return static_cast<int>(client_installer::install_result::bad_arguments);
  }
  std::string folder = Trel::get_exe_folder();
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const auto steps = client_installer::SystemSteps();
  return static_cast<int>(client_installer::InstallPackage(folder, std::filesystem::absolute(argv[1]), steps));
}
