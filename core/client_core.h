#pragma once
// ClientCore: the client core's one object. Its Init is the start-up
// sequence that runs before the hidden window serves anyone; Quit is the one
// way out after start-up (with or without a restart) and ends the process.
//
//   ClientCore core;
//   if (!core.Init(args)) return 0;   // a second instance, --makesetting, ...
//   core.RunWindow();                 // the message loop; quitting ends the process
//
// Start-up is a list of named steps in dependency order (kStartupSteps in
// client_core.cpp): single instance, hidden window, process watcher, service
// addresses, operating-system check, program path, library and game
// services, command line, settings-only exit, URL-scheme registrar, download
// transport, settings, language and region, client update, account and
// library wiring, broadcast station with the network watchdog, local API,
// the core's message handlers, downloads, the user-interface program. The
// members are declared in that order, so they are destroyed in the reverse
// one.

#include "core/commend_line_options.h"
#include "core/game_launcher.h"
#include "core/logged_in_thread.h"
#include "core/main_window.h"
#include "core/network_watchdog.h"
#include "core/process_monitor.h"
#include "localapi/broadcast_station.h"
#include "platform/instance_lock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class LocalHttpServer;
class ClientUpdater;

// Process-wide values set by start-up (service addresses of the deployment).
const std::string& ServiceDomain();
// Where the chat client asks for its server.
const std::string& ChatDiscoveryBaseUrl();

// The core is the window's delegate and starts the network watchdog for the
// broadcast station; both only through those interfaces.
class ClientCore : private MainWindowDelegate, private broadcast_station::listener_watch {
 public:
  // The mutex that keeps one client core per user.
  static constexpr char kSingleInstanceName[] = "{8D8DE9CE-742D-4233-BBA5-CE4472EE145C}";
  // Programs of the client folder (looked up also without ".exe").
  static constexpr char kUserInterfaceProgram[] = "ui/RavoLauncher.exe";
  static constexpr char kSchemeRegistrar[] = "SRRegister.exe";
  static constexpr char kRestartProgram[] = "Tavel.exe";
  static constexpr char kTransferProgram[] = "Stovra.exe";
  static constexpr char kUpdaterProgram[] = "Updater.exe";

  // What start-up asks of the machine; tests replace it.
  struct System {
    // The operating system's name as the hardware survey gives it.
    std::function<std::string()> osName;
    // Shows the refusal of a 32-bit system and opens the web site.
    std::function<void(const std::string& text, const std::string& caption)> messageBox;
  };

  ClientCore();
  explicit ClientCore(System system);
  // At the exits that come back from Init (second instance aside): stops the
  // bus and every thread this object started, then releases the lock.
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // args: the program's arguments, args[0] the program. True: the client core
  // runs and RunWindow follows. False: the process ends with exit code 0.
  // A second instance forwards its command line and ends inside.
  bool Init(const std::vector<std::string>& args);
  // The hidden window's message loop on this (the first) thread.
  void RunWindow();

  // Ends the client core: stops what runs, on restart starts the restart
  // program, then ends the process with exit code 0. A second quit waits for
  // the first.
  [[noreturn]] void Quit(bool restart);

  // Sends the command line to the running instance's window; the answer is
  // not awaited longer than the window time-out.
  static void ForwardCommandLine(const std::string& text, const platform::window_handle& window);

  void ApplyLanguageAndRegion();
  void InitClientUpdater();
  void RegisterMessageHandler();
  // "1" game or transfer program running, "3" install step busy, "2" downloading, "0".
  std::string PreQuit();
  bool IsGameOrTransferRunning();
  void OnClearSettings();
  // kRefund: the refund command's query ("appId", "orderId") answered with
  // kRefundResponse carrying the app's state; nothing for an unknown app.
  void OnRefund(const std::string& query);

  std::atomic<bool> quitting{false};

 private:
  // The start-up steps, in the order Init runs them (with
  // ApplyLanguageAndRegion, InitClientUpdater and RegisterMessageHandler).
  // A second instance forwards its command line and ends in the first.
  void TakeSingleInstance(const std::vector<std::string>& args);
  bool OpenWindow();
  void StartProcessMonitor();
  void ReadServiceAddresses();
  void RefuseThirtyTwoBitSystem();  // ends the process on a 32-bit system
  void RecordProgramPath();
  void MakeLibraryAndGameServices();
  bool ParseCommandLine(const std::vector<std::string>& args);  // false: "--help" was answered
  bool WriteSettingsOnly();  // "--makesetting": true once the settings are written
  void RegisterUrlScheme();
  void InitDownloadTransport();
  void LoadSettings();
  void WireAccountAndLibrary();
  void StartBroadcastStation();
  void StartLocalApi();
  void StartDownloads();
  // False when the program is there but cannot be started.
  bool StartUserInterface();

  // MainWindowDelegate: what the hidden window asks of the core.
  int ApiPort() const override;
  std::string LanguageCode() const override;
  std::string RegionCode() const override;
  // The window's side of a second instance's command line.
  void OnForwardedCommandLine(std::string_view text) override;
  void OnCloseRequested() override;
  // broadcast_station::listener_watch: the network watchdog over the listeners.
  void watch_listeners(std::function<std::set<std::string>()> addresses) override;

  // What the logged-in thread does after each log-in, in order.
  std::vector<LoggedInThread::Step> LoggedInSteps();
  GameLauncher::Parts LauncherParts();
  [[noreturn]] static void ExitProcess(int code);

  // Members in the order start-up builds them; destroyed in the reverse one.
  System system_;
  std::shared_ptr<platform::instance_lock> singleInstance;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<ProcessMonitor> processMonitor;
  std::string exePath_;       // the running program
  std::string clientFolder_;  // its folder, ending in "/"
  std::shared_ptr<CommendLineOptions> options;
  std::shared_ptr<ClientUpdater> clientUpdater;
  std::shared_ptr<broadcast_station> broadcastStation;
  std::unique_ptr<NetworkWatchdog> watchdog_;  // started by the broadcast station
  std::shared_ptr<LocalHttpServer> localHttpServer;
  std::unique_ptr<GameLauncher> launcher_;  // made by RegisterMessageHandler
  // The watchdog asked for the quit: the user interface is gone, the user's
  // games are not, so only games under a play-time limit end.
  std::atomic<bool> watchdogQuit_{false};
  std::unique_ptr<LoggedInThread> loggedIn_;  // made by RegisterMessageHandler, started by the first log-in
};
