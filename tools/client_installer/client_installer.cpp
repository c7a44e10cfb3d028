/*
 * Carries out the installer's steps. InstallPackage checks the package name, has closeClient end
 * the running client core and clears what a killed run left. It then unpacks into a marked ".new"
 * sibling, checks it and exchanges it with the client folder. Finally it lets RecoverLeftovers
 * turn the swapped-out folder into ".old", carry over its entries and remove it. RecoverLeftovers
 * tells leftover states apart by which siblings exist and whether ".new" holds the staging marker.
 * SystemSteps builds the real close and start steps around one shared instance lock: closeClient
 * takes it and startClient releases it.
 */
#include "tools/client_installer/client_installer.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/file_swap.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/window_endpoint.h"
#include "tools/client_installer/zip_extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace client_installer {

namespace {

constexpr char kComponent[] = "installer";
// The client core's single-instance mutex and window class.
constexpr char kSingleInstanceName[] = "{8D8DE9CE-742D-4233-BBA5-CE4472EE145C}";
constexpr char kMainWindowClass[] = "SornRavoUIMainFrame";
constexpr std::chrono::milliseconds kPollStep{100};

// The suffix is appended to the whole path string, so "/apps/C" with ".new" gives the sibling
// "/apps/C.new", not a child. With a trailing slash the result would be a child, which is why main
// strips one.
fs::path beside(const fs::path& client, const char* suffix) { return fs::path(client.string() + suffix); }

// Moves every top-level entry of `from` that `to` lacks into `to`; the
// deployment file is taken from `from` in any case.
void carry_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The deployment file is overwritten from `from` first; in the loop below its target then
  // exists, so it is skipped and goes when `from` is removed.
  if (fs::is_regular_file(from / kDeploymentFile, ec))
    fs::copy_file(from / kDeploymentFile, to / kDeploymentFile, fs::copy_options::overwrite_existing, ec);
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const fs::path target = to / entry.path().filename();
    // The marker never moves over. symlink_status does not follow links, so any name already
    // present in `to`, even a dangling link, keeps the client's own entry.
    if (entry.path().filename() == kStagingMarker || fs::symlink_status(target, ec).type() != fs::file_type::not_found)
      continue;
    fs::rename(entry.path(), target, ec);
    // A failed move is only logged; the entry stays in `from`.
    if (ec) Trel::log::warning(kComponent, "cannot keep {}: {}", entry.path().string(), ec.message());
  }
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows links, and only the owner's execute bit is looked at.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

}  // namespace

void RecoverLeftovers(const fs::path& client) {
  std::error_code ec;
  const fs::path staging = beside(client, ".new");
  const fs::path old = beside(client, ".old");
  if (fs::exists(staging, ec)) {
    // A marked ".new" is a half-unpacked package. When ".old" also exists, ".old" is the folder
    // that counts and ".new" is dropped whatever it holds.
    if (fs::exists(staging / kStagingMarker, ec) || fs::exists(old, ec)) {
      fs::remove_all(staging, ec);
    } else {
      // Swapped out already: this is the old client folder.
      fs::rename(staging, old, ec);
    }
  }
  // With the client core present in the client folder the swap finished, so the old folder's
  // entries come over. Otherwise the client folder is missing or incomplete and the old one is put
  // back.
  if (fs::exists(old, ec)) {
    if (fs::exists(client / kClientProgram, ec)) {
      carry_over(old, client);
      fs::remove_all(old, ec);
    } else {
      // The client folder is removed first because renaming onto a non-empty folder fails.
      fs::remove_all(client, ec);
      fs::rename(old, client, ec);
    }
  }
  // After an exchange the client folder carries the marker written while unpacking; it is dropped
  // last.
  fs::remove(client / kStagingMarker, ec);
}

install_result InstallPackage(const fs::path& client, const fs::path& package, const installer_steps& steps) {
  const std::string name = package.string();
  // The check is case-sensitive, so "pkg.ZIP" is refused. It comes before closeClient, so a wrong
  // ending neither closes nor restarts the client.
  if (!Trel::ends_with(name, ".zip")) {
    Trel::log::error(kComponent, "{} is not a client package (a \".zip\"){}", name,
                     Trel::ends_with(name, ".exe") || Trel::ends_with(name, ".msi") || Trel::ends_with(name, ".msp")
                         ? "; Windows installer packages cannot be installed on this system"
                         : "");
    return install_result::not_a_client_package;
  }
  if (!steps.closeClient()) {
    Trel::log::error(kComponent, "the client core did not end; nothing was changed");
    return install_result::client_still_running;
  }
  // Leftovers are settled before the line below empties ".new", since an unmarked ".new" may be
  // the old client folder.
  RecoverLeftovers(client);

  std::error_code ec;
  const fs::path staging = beside(client, ".new");
  fs::remove_all(staging, ec);
  fs::create_directory(staging, ec);
  // The marker goes in before extraction, so a run killed mid-extract leaves a marked ".new" that
  // recovery discards.
  std::ofstream(staging / kStagingMarker).put('\n');
  const extract_result unpacked = ExtractZip(package, staging);
  std::string refusal = unpacked.ok ? std::string() : unpacked.error;
  if (refusal.empty() && !is_executable_file(staging / kClientProgram))
    refusal = std::string("no executable ") + kClientProgram + " in the package";
  if (!refusal.empty()) {
    Trel::log::error(kComponent, "{} refused: {}", name, refusal);
    fs::remove_all(staging, ec);
    // On refusal the untouched old client core is started again.
    steps.startClient(client);
    return install_result::package_refused;
  }
  platform::sync_folder(client.parent_path());

  // A nonzero result is an errno value. After a successful exchange ".new" holds the old client
  // without a marker, which the recovery below renames to ".old" and carries over.
  if (int e = platform::exchange_paths(staging, client); e != 0) {
    Trel::log::error(kComponent, "cannot swap {} in: {}", staging.string(), std::strerror(e));
    fs::remove_all(staging, ec);
    steps.startClient(client);
    return install_result::swap_failed;
  }
  platform::sync_folder(client.parent_path());
  RecoverLeftovers(client);  // carries over and removes the old folder
  platform::sync_folder(client.parent_path());
  Trel::log::info(kComponent, "installed {} into {}", name, client.string());
  steps.startClient(client);
  return install_result::installed;
}

installer_steps SystemSteps() {
  // The lock slot is shared by both lambdas and by every copy of the steps: closeClient fills it
  // and startClient empties it.
  auto lock = std::make_shared<std::unique_ptr<platform::instance_lock>>();
  installer_steps steps;
  steps.closeClient = [lock] {
    // The deadline is checked after each attempt, so at least one attempt is always made.
    const auto end = std::chrono::steady_clock::now() + Trel::scaled(kCloseWait);
    bool asked = false;
    for (;;) {
      *lock = std::make_unique<platform::instance_lock>(kSingleInstanceName);
      if ((*lock)->owned()) return true;
      // A lock that fails outright ends the wait at once.
      if ((*lock)->status() == platform::instance_lock::state::failed) return false;
      // The close message is sent once, and only after a window of that class is found; until then
      // the loop keeps polling the lock.
      if (!asked) {
        if (auto window = platform::find_window(kMainWindowClass)) {
          platform::send_message_timeout(*window, platform::kWmClose, 0, 0, std::chrono::seconds(5));
          asked = true;
        }
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  };
  steps.startClient = [lock](const fs::path& client) {
    // Released before spawning so that the new client core can take the lock.
    lock->reset();  // the client core takes its lock itself
    platform::spawn_options options;
    options.working_folder = client;
    // Its end is not awaited: the installer exits now.
    auto r = platform::spawn({(client / kClientProgram).string(), "-su"}, options);
    if (r.pid <= 0) Trel::log::error(kComponent, "cannot start {}", (client / kClientProgram).string());
    // Success means only that spawn gave a pid.
    return r.pid > 0;
  };
  return steps;
}

}  // namespace client_installer
