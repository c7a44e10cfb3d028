#pragma once
// RODivizod: installs a client package (a ".zip" of the client folder) over
// the client folder it lies in.
//
//   1. Closes a running client core (its window's close message) and waits
//      until it has ended, holding its single-instance lock from then on so
//      that no client core starts during the swap.
//   2. Unpacks the package beside the client folder ("<client>.new"),
//      refusing entries that leave it, and checks the files (CRCs, the
//      client core present and executable).
//   3. Swaps the two folders in one atomic step, then moves the old one to
//      "<client>.old", carries over what the package does not bring (the
//      deployment's ravo.json always wins over the package's; the user's own
//      entries such as a games library folder come along) and removes it.
//   4. Starts the client core with "-su": the new one, or the old one when
//      the package was refused.
//
// A run killed at any moment leaves a client folder that starts (old or new);
// the next run first finishes or undoes what the killed one left.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace client_installer {

inline constexpr char kClientProgram[] = "Ravo";
inline constexpr char kDeploymentFile[] = "ravo.json";
// Written into the unpacking folder: without it "<client>.new" is an old
// client folder that a killed run had already swapped out.
inline constexpr char kStagingMarker[] = ".ravo-staging";
// How long the client core may take to end after its close message.
inline constexpr std::chrono::seconds kCloseWait{60};

enum class install_result {
  installed = 0,
  bad_arguments = 2,
  not_a_client_package = 3,  // ".exe", ".msi", ".msp" or another ending
  client_still_running = 4,
  package_refused = 5,  // unreadable, escaping entries, damaged, no client core
  swap_failed = 6,
};

struct installer_steps {
  // Closes a running client core and waits for its end; false when it still runs.
  std::function<bool()> closeClient;
  // Starts the client core of the folder with "-su".
  std::function<bool(const std::filesystem::path& client)> startClient;
};

// The steps of this machine: the window endpoint and the instance lock.
// The lock, once taken, is held until the object the steps share is gone.
installer_steps SystemSteps();

// Finishes or undoes what a killed run left beside the client folder.
void RecoverLeftovers(const std::filesystem::path& client);

install_result InstallPackage(const std::filesystem::path& client, const std::filesystem::path& package,
                              const installer_steps& steps);

}  // namespace client_installer
