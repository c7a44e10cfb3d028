#include "library/game_launch.h"

#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/registry.h"
#include "foundation/text.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr char kComponent[] = "launch";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `path` (resolved) is `folder` (resolved) or lies below it.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Starts the game program; the completion sets the status back and calls `done`.
bool start_game(const std::shared_ptr<AppInformation>& app, const std::string& exe, const std::string& dir,
                LaunchCallback done) {
  // Running before the start: a game that ends at once must not race past it.
  app->SetStatus(running);
  return Trel::shell_execute_as(exe, app->runParam, dir, false,
                                [app, done = std::move(done)](bool started, int exitCode) {
                                  app->SetStatus(installed);
                                  if (done) done(app->appId, started, started ? exitCode : 0);
                                });
}

}  // namespace

bool HasRavoApiDll(const AppInformation& app) {
  const std::string folder = app.GetInstallFolder();
  if (folder.empty()) return true;
  std::ifstream in(folder + "h", std::ios::binary);
  if (!in) return true;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A blank line (a trailing newline, CRLF residue) says nothing about the files.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
      const auto comma = line.find(',', from);
      fields.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (fields.size() < 3 || (fields.size() > 3 && fields[2].empty())) return false;
    const std::string& name = fields[0];
    if (starts_with(name, "ravo_api") && ends_with(name, "dll")) {
      auto path = Trel::safe_join(folder, name);
      std::error_code ec;
      return path && fs::is_regular_file(*path, ec);
    }
  }
  return true;
}

std::string ResolveProgramInInstallFolder(const AppInformation& app, const std::string& relative) {
  const std::string joined = app.ProgramPath(relative);
  if (joined.empty()) return {};
  std::error_code ec;
  const fs::path real = fs::canonical(joined, ec);
  if (ec || !fs::is_regular_file(real, ec)) return {};
  const fs::path folder = fs::canonical(app.GetInstallFolder(), ec);
  if (ec || !lies_inside(real, folder)) {
    Trel::log::warning(kComponent, "app {}: {} leads outside the install folder; not started", app.appId, relative);
    return {};
  }
  return joined;
}

AppLaunchErrorCode RunApp(const std::shared_ptr<AppInformation>& app, int region, LaunchCallback done,
                          Trel::bus::ravo_bus& bus) {
  if (app->IsWebGame()) {
    Trel::bus::post<kOpenWebGame>(bus, app->appId);
    return kLaunchOk;
  }
  // The configured path is usually "bin\game.exe": the process has only the
  // file name, so compare that.
  const std::string program = Trel::get_file_name(app->launchExePath);
  if (!program.empty() && Trel::is_process_running(program) != 0) return kLaunchOk;

  const std::string exe = ResolveProgramInInstallFolder(*app, app->launchExePath);
  if (exe.empty()) return kLaunchExeMissing;
  if (!HasRavoApiDll(*app)) return kLaunchSdkMissing;

  // Windows applies these layers at the start; here they are only kept.
  if (!app->compatibilityModeReg.empty())
    Trel::set_registry_string(Trel::HKEY_CURRENT_USER, kCompatibilityLayersKey, exe, app->compatibilityModeReg);

  const std::string dir = Trel::get_directory_part(exe);
  const std::string batchRelative = Trel::get_directory_part(Trel::to_internal_path(app->launchExePath)) +
                                    kLauncherBatchName;
  const std::string batch = region == kLauncherBatchRegion
                                ? ResolveProgramInInstallFolder(*app, batchRelative)
                                : std::string();
  if (!batch.empty()) {
    app->SetStatus(running);
    const bool started = Trel::shell_execute(batch, "", dir, [app, exe, dir, done](bool ran, int) {
      // A batch that could not start was reported as a failed launch: the
      // game must not start behind the caller's back.
      if (!ran) {
        app->SetStatus(installed);
        return;
      }
      start_game(app, exe, dir, done);
    });
    return started ? kLaunchOk : kLaunchExeMissing;
  }
  return start_game(app, exe, dir, std::move(done)) ? kLaunchOk : kLaunchStartFailed;
}
