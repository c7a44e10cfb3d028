#include "core/commend_line_options.h"

#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "platform/command_line.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <exception>
#include <ostream>
#include <sstream>

namespace po = boost::program_options;

namespace {

constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionWidth = 40;

// The options a forwarded command line may carry.
void AddAppOptions(po::options_description& desc) {
  desc.add_options()
      ("install", po::value<std::uint64_t>(), "install app")
      ("runapp", po::value<std::uint64_t>(), "run app")
      ("uninstall", po::value<std::uint64_t>(), "uninstall app")
      ("app", po::value<std::uint64_t>(), "view app");
}

// The full table; `clearCache` and `update` are bound to the given fields.
void AddOptions(po::options_description& desc, int* clearCache, int* update) {
  desc.add_options()
      ("help,h", "produce help message")
      ("autorun,a", "autorun")
      ("skipupdate,s", "skipupdate")
      ("clearcache,c", po::value<int>(clearCache)->default_value(0), "clear all cache")
      ("nreport,n", "do no use crash report");
  AddAppOptions(desc);
  desc.add_options()
      ("addrbar", "show address bar")
      ("developer", "developer mode")
      ("makesetting", "create setting file if not existed")
      ("guest", "run with guest")
      ("openbyinstaller", "open by installer")
      ("country", po::value<std::string>(), "Country Code")
      ("language", po::value<std::string>(), "Language Code")
      ("update", po::value<int>(update)->default_value(-1), "update");
}

// Boost's error texts fill in "%option%"-style placeholders with the argument
// at fault, and never finish when that argument holds such a placeholder
// itself; such a command line gets a fixed text instead.
bool HoldsPlaceholder(const std::string& arg) {
  for (std::size_t open = arg.find('%'); open != std::string::npos; open = arg.find('%', open + 1)) {
    std::size_t close = open + 1;
    while (close < arg.size() && ((arg[close] >= 'a' && arg[close] <= 'z') || arg[close] == '_')) ++close;
    if (close < arg.size() && arg[close] == '%' && close > open + 1) return true;
  }
  return false;
}

void WriteError(std::ostream& out, const std::exception& e, const std::vector<std::string>& args) {
  if (std::any_of(args.begin(), args.end(), HoldsPlaceholder)) {
    out << "invalid command line: an argument holds a '%name%' text" << std::flush;
  } else {
    out << e.what() << std::flush;
  }
}

// Parses `args` (no program name) into `vm`. Errors go to `out` without a line
// end. A failure while reading the arguments stores nothing; a failure while
// storing (a repeated option, a value of the wrong type) keeps what stood
// before it, and bound fields get those values, but no defaults.
void ParseArgumentList(const std::vector<std::string>& args, const po::options_description& desc,
                       po::variables_map& vm, std::ostream& out) {
  po::parsed_options parsed(&desc);
  try {
    parsed = po::command_line_parser(args).options(desc).run();
  } catch (const std::exception& e) {
    WriteError(out, e, args);
    return;
  }
  try {
    po::store(parsed, vm);
  } catch (const std::exception& e) {
    WriteError(out, e, args);
  }
  try {
    po::notify(vm);
  } catch (const std::exception& e) {
    WriteError(out, e, args);
  }
}

// Present with a value: an option whose value failed to convert is left in the
// map empty, and counts as absent.
bool Has(const po::variables_map& vm, const char* name) {
  auto it = vm.find(name);
  return it != vm.end() && !it->second.empty();
}

std::uint64_t AppValue(const po::variables_map& vm, const char* name) {
  return vm[name].as<std::uint64_t>();
}

// The app options shared by the command line and the forwarded text; false
// when none of them is present.
bool TakeAppOption(const po::variables_map& vm, const char* name, int message, int& command,
                   std::uint64_t& appId) {
  if (!Has(vm, name)) return false;
  command = message;
  appId = AppValue(vm, name);
  return true;
}

// runapp, else app, else uninstall sets `command` and `appId`.
bool TakeAppOptions(const po::variables_map& vm, int& command, std::uint64_t& appId) {
  return TakeAppOption(vm, "runapp", kRunApp, command, appId) || TakeAppOption(vm, "app", kShowApp, command, appId) ||
         TakeAppOption(vm, "uninstall", kUninstallApp, command, appId);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CommendLineOptions::CommendLineOptions(Trel::bus::ravo_bus& bus) : bus_(bus) {
  // Registered here rather than only by the start-up scan, so that a core
  // started with --autorun still acts on the links forwarded to it later.
  RegisterUrlCommands();
}

std::string CommendLineOptions::HelpText() {
  int clear = 0, update = 0;
  po::options_description desc("Allowed options", kLineLength, kMinDescriptionWidth);
  AddOptions(desc, &clear, &update);
  std::ostringstream text;
  text << desc;
  return text.str();
}

std::string CommendLineOptions::ForwardedText(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i > 1) text += ' ';
    text += platform::quote_argument(args[i]);
  }
  return text;
}

bool CommendLineOptions::Parse(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  if (!args.empty() && !args[0].empty()) programName_ = BaseName(args[0]);
  po::options_description desc("Allowed options", kLineLength, kMinDescriptionWidth);
  AddOptions(desc, &clearCache, &update);

  std::vector<std::string> words;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The Updater restarts the core with "-su" after an update: skip the
    // update check (the group would otherwise be rejected for the "u").
    words.push_back(args[i] == "-su" ? std::string("--skipupdate") : args[i]);
  }
  po::variables_map vm;
  ParseArgumentList(words, desc, vm, out);

  if (Has(vm, "help")) {
    err << desc << std::endl;
    return false;
  }
  // Only the first option of this chain acts.
  if (Has(vm, "autorun")) {
    autoRun = true;
  } else if (Has(vm, "skipupdate")) {
    skipUpdate = true;
  } else if (Has(vm, "nreport")) {
    crashReport = false;
  } else if (TakeAppOptions(vm, command, appId)) {
    // command and appId are set
  } else if (Has(vm, "addrbar")) {
    addressBar = true;
  } else if (Has(vm, "developer")) {
    developer = true;
  } else if (Has(vm, "makesetting")) {
    makeSetting = true;
  } else {
    if (Has(vm, "country")) country = vm["country"].as<std::string>();
    if (Has(vm, "language")) language = vm["language"].as<std::string>();
  }
  if (autoRun) return true;
  if (Has(vm, "guest")) guest = true;
  if (Has(vm, "openbyinstaller")) openByInstaller = true;
  ParseUrIFromCommendLine(args);
  return true;
}

void CommendLineOptions::ParseUrIFromCommendLine(const std::vector<std::string>& args) {
  if (args.size() <= 1) return;
  for (const std::string& arg : args) {
    if (arg.starts_with(urlCommands.prefix())) {
      urlCommands.Dispatch(arg);
      return;
    }
  }
}

void CommendLineOptions::ParseForwarded(std::string_view text, std::ostream& out) {
  command = 0;
  // The sender ends the text with a zero byte.
  text = text.substr(0, text.find('\0'));
  if (text.size() > kMaxForwardedText) {
    Trel::log::warning("cmdline", "forwarded command line of {} bytes refused (limit {})", text.size(),
                       kMaxForwardedText);
    return;
  }
  if (urlCommands.Dispatch(text)) return;

  po::options_description desc("Allowed options", kLineLength, kMinDescriptionWidth);
  AddAppOptions(desc);

  // Nine words at most, the program's own file name first.
  constexpr std::size_t kMaxWords = 9;
  std::vector<std::string> words = Trel::split(programName_ + " " + std::string(text), " ");
  if (words.size() > kMaxWords) words.resize(kMaxWords);
  words.erase(words.begin());

  po::variables_map vm;
  ParseArgumentList(words, desc, vm, out);
  TakeAppOptions(vm, command, appId);
}

void CommendLineOptions::RegisterUrlCommands() {
  auto appCommand = [this](RavoMessage message) {
    return [this, message](const std::string& query) {
      std::uint64_t id = 0;
      if (!Trel::url_query(query).get_uint64("id", id)) return;
      command = message;
      appId = id;
    };
  };
  urlCommands.Register("runapp", appCommand(kRunApp));
  urlCommands.Register("app", appCommand(kShowApp));
  urlCommands.Register("uninstall", appCommand(kUninstallApp));
  urlCommands.Register("open_url", [this](const std::string& query) { Trel::bus::post<kOpenUri>(bus_, query); });
  urlCommands.Register("openNewWindow", [this](const std::string& query) {
    // The query is "url=<address>"; a shorter one carries no address.
    constexpr std::size_t kKeyLength = 4;
    if (query.size() < kKeyLength) {
      Trel::log::info("urlcmd", "openNewWindow without an address ignored");
      return;
    }
    Trel::bus::post<kNewWindow>(bus_, query.substr(kKeyLength));
  });
  urlCommands.Register("refund", [this](const std::string& query) { Trel::bus::post<kRefund>(bus_, query); });
  urlCommands.Register("uploadpackage", [this](const std::string& query) {
    std::uint64_t id = 0;
    if (Trel::url_query(query).get_uint64("appId", id)) Trel::bus::post<kUploadPackage>(bus_, id);
  });
  urlCommands.Register("installlocal", [this](const std::string& query) {
    std::uint64_t id = 0;
    if (Trel::url_query(query).get_uint64("appId", id)) Trel::bus::post<kInstallLocal>(bus_, id);
  });
}
