#pragma once
// What the client core's command line asks for: the option table "Allowed
// options", the `pelmo://` URL on it, and the command line that a second
// instance forwards to the running one.

#include "core/url_command_registry.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Message numbers the options and URL commands produce.
namespace core_message {
inline constexpr int kViewApp = 20;  // no bus message: reaches the UI only through "/cmdline"
inline constexpr int kRunApp = 21;
inline constexpr int kUninstallApp = 22;
inline constexpr int kOpenUri = 103;
inline constexpr int kNewWindow = 104;
inline constexpr int kRefund = 105;
inline constexpr int kUploadPackage = 138;
inline constexpr int kInstallLocal = 139;
}  // namespace core_message

// Where the URL commands that are not options go: in the running core, posted
// onto the message bus for the broadcast station.
class UrlCommandPoster {
 public:
  virtual ~UrlCommandPoster() = default;
  virtual void PostText(int message, const std::string& text) = 0;
  virtual void PostAppId(int message, std::uint64_t appId) = 0;
};

class CommendLineOptions {
 public:
  // A forwarded text longer than any command line a program can be given is
  // refused as a whole.
  static constexpr std::size_t kMaxForwardedText = 32767;

  explicit CommendLineOptions(std::shared_ptr<UrlCommandPoster> poster = nullptr);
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
  int command = 0;
  std::uint64_t appId = 0x7FFFFFFF;
  UrlCommandRegistry urlCommands;

 private:
  void RegisterUrlCommands();
  void ParseUrIFromCommendLine(const std::vector<std::string>& args);
  void Post(int message, const std::string& text);
  void Post(int message, std::uint64_t id);

  std::shared_ptr<UrlCommandPoster> poster_;
  std::string programName_ = "Ravo";
};
