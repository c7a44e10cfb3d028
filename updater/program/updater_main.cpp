// Updater: installs a forced update of the client core. The client core
// starts it and exits; it downloads the new package, starts its installer
// and ends, or starts the client core again when no update is installed.

#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "foundation/log.h"
#include "updater/patch_information.h"
#include "updater/updater_app.h"
#include "webapi/net_visit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP (a closed terminal) become the close command,
  // taken by one thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Trel::log::set_file(Trel::get_user_data_folder() + "updater.log");
  if (!Trel::load_program_deployment()) return Trel::kExitDeploymentFile;
  NetVisit::global_init();
  const int region = updater::RegionFromArguments(std::vector<std::string>(argv, argv + argc));
  auto view = ::isatty(STDERR_FILENO) ? updater::MakeTerminalView() : updater::MakeSilentView();
  updater::UpdaterApp app(updater::DefaultEnvironment(Trel::get_exe_folder(), region), *view);

  std::atomic<bool> done{false};
  std::thread signal_thread([&] {
    const timespec poll{0, 200'000'000};
    while (!done) {
      if (sigtimedwait(&signals, nullptr, &poll) > 0) app.RequestClose();
    }
  });
  int code = 1;
  try {
    code = app.Run();
  } catch (const std::exception& e) {
    Trel::log::error("updater", "stopped by an unexpected failure: {}", e.what());
  }
  done = true;
  signal_thread.join();
  return code;
}
