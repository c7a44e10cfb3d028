// RODivizod <package>: installs a client package over the client folder this
// program lies in, then starts the client core again.

#include "foundation/folders.h"
#include "foundation/log.h"
#include "tools/client_installer/client_installer.h"

#include <filesystem>

int main(int argc, char** argv) {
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
