#pragma once
// Starting an installed game: web games go to the user interface, a second
// start of a running game is refused quietly, the launch program and the
// platform SDK library must be there, the compatibility layers go to the key
// store, an optional launcher batch runs first (region 2 only), then the
// game program starts with its parameters and is waited for.
//
// The game is started from an argument vector (its "runParam" split by the
// Windows rules), in its own folder, never through a shell; only the launcher
// batch runs with /bin/sh. Every program started lies inside the install
// folder, links resolved: a platform path that is absolute, climbs with ".."
// or leads out through a link starts nothing.
//
//   auto code = RunApp(app, region, [](std::uint64_t id, bool started, int exitCode) { ... });

#include "foundation/message_bus.h"
#include "library/app_information.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The launch result the local API shows as "errorCode".
enum AppLaunchErrorCode : std::int32_t {
  kLaunchNoRecord = 0,         // no record for the app id
  kLaunchCloudDownload = 1,    // cloud saves are downloaded first; the game starts afterwards
  kLaunchExeMissing = 9,       // launch program missing, or the launcher batch could not start
  kLaunchOk = 10,              // started, already running, or a web game handed on
  kLaunchStartFailed = 21,     // the game program could not be started
  kLaunchSdkMissing = 22,      // the file list names a platform SDK library that is missing
  kLaunchSaveConflict = 23,    // local and cloud saves conflict
};

// Called once on a watcher thread when the started game ended (started, its
// exit code), or with (false, 0) when its start failed after RunApp returned.
using LaunchCallback = std::function<void(std::uint64_t appId, bool started, int exitCode)>;

inline constexpr char kLauncherBatchName[] = "Zavudiza_Launcher.bat";
inline constexpr char kCompatibilityLayersKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
// The region whose games may run a launcher batch first.
inline constexpr int kLauncherBatchRegion = 2;

// False only when the install folder's file list "h" names a platform SDK
// library ("ravo_api...dll") that is missing, or has a malformed line (fewer
// than three fields, or more than three with an empty third). Blank lines are
// skipped.
bool HasRavoApiDll(const AppInformation& app);

// install folder + relative, as an existing regular file whose real path
// (links resolved) lies inside the real install folder; "" otherwise.
std::string ResolveProgramInInstallFolder(const AppInformation& app, const std::string& relative);

// Starts the game; see the header comment. `region` is the client's region id.
AppLaunchErrorCode RunApp(const std::shared_ptr<AppInformation>& app, int region, LaunchCallback done,
                          Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());
