#pragma once
// What the client core's command line asks for: the option table "Allowed
// options", the `pelmo://` URL on it, and the command line that a second
// instance forwards to the running one.

#include "core/url_command_registry.h"
#include "foundation/message_bus.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

class CommendLineOptions {
 public:
  // A forwarded text longer than any command line a program can be given is
  // refused as a whole.
  static constexpr std::size_t kMaxForwardedText = 32767;

  // URL commands that are not options are posted on `bus` for the broadcast station.
  explicit CommendLineOptions(Trel::bus::ravo_bus& bus = Trel::bus::ravo_bus::instance());
  CommendLineOptions(const CommendLineOptions&) = delete;
  CommendLineOptions& operator=(const CommendLineOptions&) = delete;

  // Reads the program's arguments (args[0] is the program) once at start-up.
  // Parser errors are written to `out` without a line end and start-up goes
  // on. Returns false when "--help" was given: the table has then been written
  // to `err` and the caller ends the process with exit code 0.
  bool Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // A second instance's command line (without its program name): a `pelmo://`
  // URL anywhere in it, else the options install/runapp/uninstall/app. Sets
  // `command` (0 when nothing asked for an app) and `appId`.
  void ParseForwarded(std::string_view text, std::ostream& out);

  // What a second instance forwards: its arguments without the program name
  // (args[0]), joined by blanks, each quoted the Windows way where needed.
  static std::string ForwardedText(const std::vector<std::string>& args);

  // The "Allowed options" table as "--help" prints it.
  static std::string HelpText();

  int clearCache = 0;
  // -1 unless "--update" was accepted: a rejected command line must not
  // rewrite the user's update preference.
  int update = -1;
  bool autoRun = false;
  bool skipUpdate = false;
  bool crashReport = true;
  bool addressBar = false;
  bool developer = false;
  bool makeSetting = false;
  bool guest = false;
  bool openByInstaller = false;
  std::string country;
  std::string language;
  int command = 0;  // a RavoMessage: kRunApp, kShowApp, kUninstallApp or 0
  std::uint64_t appId = 0x7FFFFFFF;
  UrlCommandRegistry urlCommands;

 private:
  void RegisterUrlCommands();
  void ParseUrIFromCommendLine(const std::vector<std::string>& args);
  Trel::bus::ravo_bus& bus_;
  std::string programName_ = "Ravo";
};
