// Stovra: moves one game's save folder to or from cloud storage, then tells
// the client core how it went. Started by the client core; no window.
//
// Exit codes: 0 the transfer completed, 1 a bad command line, target type or
// standard input, 2 another run for the same game is active, 3 the transfer
// failed (the report says why), 78 the deployment file cannot serve. The
// client core starts no game on saves that did not arrive.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "foundation/curl_policy.h"
#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "platform/instance_lock.h"
#include "platform/window_endpoint.h"
#include "stovra/remote_storage_core.h"

namespace {

constexpr std::uint32_t kGetApiPort = 0x8823;
constexpr const char* kRunMutexPrefix = "6AE986AC2D4F1AE414628B8BD3A3C434_";
constexpr int kExitBadCommandLine = 1;
constexpr int kExitBusy = 2;
constexpr int kExitTransferFailed = 3;

int find_api_port() {
  if (auto window = platform::find_window("SornRavoUIMainFrame")) {
    if (auto port = platform::send_message_timeout(*window, kGetApiPort, 0, 0)) {
      if (const int p = static_cast<int>(*port & 0xffff); p != 0) return p;
    }
  }
  return static_cast<int>(Trel::deployment::instance().get(Trel::keys::LocalApiPort));
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!Trel::load_program_deployment()) return Trel::kExitDeploymentFile;
  Trel::curl_policy::global_init();
  const int port = find_api_port();
  auto options = RemoteStorageOptions::Parse(argc, argv);
  if (!options) return kExitBadCommandLine;
  if (options->targetType != 1 && options->targetType != 2) {
    std::cout << "unknown target type " << options->targetType << std::endl;
    return kExitBadCommandLine;
  }
  if (!ReadRunInput(STDIN_FILENO, *options)) return kExitBadCommandLine;

  // One run per game at a time; the lock goes with the process.
  platform::instance_lock run_lock(kRunMutexPrefix + std::to_string(options->appId));
  if (!run_lock.owned()) {
    std::cout << "another transfer of app " << options->appId << " is running" << std::endl;
    return kExitBusy;
  }
  const bool allow_http = Trel::deployment::instance().get(Trel::keys::ObjectStoreAllowHttp) != 0;
  RemoteStorageCore core(*options, port, Trel::get_data_folder(), allow_http);
  const int status = core.Run();
  std::fflush(stdout);
  return status == UploadCompleted || status == RestoreCompleted ? 0 : kExitTransferFailed;
}
