// Ravo: the client core. It has no window of its own; it serves the
// user-interface program, games and the other local programs until it is
// told to quit.

#include "core/client_core.h"
#include "foundation/curl_policy.h"
#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "platform/key_store.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// What the client core keeps (settings with the password, the log, the key
// store and its journal) is the user's alone, from the moment it is made; the
// folders an earlier run made open to others are closed too. Programs the
// client core starts inherit the mask.
void keep_files_private() {
  ::umask(077);
  std::vector<std::filesystem::path> folders = {Trel::get_data_folder(), Trel::get_user_data_folder()};
  if (auto store = platform::key_store::for_user()) folders.push_back(store->file().parent_path());
  for (const auto& folder : folders) ::chmod(folder.c_str(), 0700);
}

}  // namespace

int main(int argc, char** argv) {
  keep_files_private();
  Trel::log::set_file(Trel::get_user_data_folder() + "ravo.log");
  // The update check's query, before the local API listens, is the first
  // transfer: libcurl (two dozen libraries and OpenSSL's set-up) loads
  // meanwhile, while the start-up's first steps run.
  const std::jthread curl_loading = Trel::curl_policy::load_ahead();
  if (!Trel::load_program_deployment()) return Trel::kExitDeploymentFile;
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
