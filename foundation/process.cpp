/*
 * Starts outside programs by name and watches them. start_program resolves the file (as written,
 * else without ".exe"), builds the argument vector (the shell for ".bat", the file itself when it
 * has an execute bit, xdg-open for anything else), spawns it, and hands the pid and the caller's
 * callback, wrapped by guarded, to the platform child watcher. Each failure before the spawn
 * succeeds goes to the watcher's report_not_started instead, so the callback hears of it too.
 * shell_execute_exit_code turns this into a wait with a limit; the name-based functions go through
 * platform::find_processes.
 */
#include "foundation/process.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "platform/command_line.h"
#include "platform/process.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Trel {
namespace fs = std::filesystem;

namespace {

// Only the text is lowered, so the suffix must be given in lower case: "SETUP.EXE" ends with
// ".exe", but no text ends with ".EXE".
bool iends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  return true;
}

// The file as written, else without ".exe"; nothing when neither exists.
std::optional<fs::path> resolve_program(std::string_view file) {
  std::error_code ec;
  if (file.empty()) return std::nullopt;
  fs::path p(file);
  if (fs::exists(p, ec)) return p;
  // An existing path of any kind is taken at once, a folder included. The name without ".exe" is
  // taken only when it exists and is not a folder: "tool.exe" missing and "tool" a file gives
  // "tool".
  if (iends_with(file, ".exe")) {
    fs::path stem(file.substr(0, file.size() - 4));
    if (fs::exists(stem, ec) && !fs::is_directory(stem, ec)) return stem;
  }
  return std::nullopt;
}

// The argument vector that runs the program with the parameter text; nothing
// when the parameters are malformed.
std::optional<std::vector<std::string>> command_for(const fs::path& program, std::string_view parameters,
                                                    bool& search_path) {
  auto args = platform::split_command_line(parameters);
  if (!args) return std::nullopt;
  std::error_code ec;
  std::vector<std::string> argv;
  search_path = false;
  // Executable means a regular file with an execute bit for anyone; a folder or a file without
  // such a bit falls to xdg-open below.
  auto status = fs::status(program, ec);
  bool executable = fs::is_regular_file(status) &&
                    (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
                        fs::perms::none;
  // A ".bat" file goes to /bin/sh whatever its permissions, and keeps its arguments.
  if (iends_with(program.string(), ".bat")) {
    argv = {"/bin/sh", program.string()};
  } else if (executable) {
    argv = {program.string()};
  } else {
    // A folder or a document: the desktop opens it (arguments do not apply).
    search_path = true;
    std::string target = program.string();
    // A target starting with "-" gets a "./" prefix, so that xdg-open does not take it as an
    // option.
    if (!target.empty() && target.front() == '-') target = "./" + target;
    return std::vector<std::string>{"xdg-open", target};
  }
  argv.insert(argv.end(), args->begin(), args->end());
  return argv;
}

// Wraps the caller's callback so that its failure is logged, not lost.
platform::exit_callback guarded(exit_callback done, std::string program) {
  // The outcome is logged before the caller's callback runs; with an empty callback only the log
  // line is written.
  return [done = std::move(done), program = std::move(program)](bool started, int code) {
    if (started)
      log::info("process", "{} ended with code {}", program, code);
    else
      log::info("process", "{} did not start", program);
    if (!done) return;
    try {
      done(started, code);
    } catch (const std::exception& e) {
      log::error("process", "exit callback of {} failed: {}", program, e.what());
    } catch (...) {
      log::error("process", "exit callback of {} failed", program);
    }
  };
}

bool start_program(std::string_view file, std::string_view parameters, std::string_view working_folder,
                   bool redirect, exit_callback done) {
  // The lookup runs before anything else, so a missing file is reported without parsing the
  // parameters.
  auto program = resolve_program(file);
  if (!program) {
    // The log names the files looked for, the one without ".exe" first: that
    // is how a program of this system is named here.
    std::string name(file);
    if (iends_with(file, ".exe")) {
      name.resize(name.size() - 4);
      log::warning("process", "cannot start {}: no such file (nor {})", name, file);
    } else {
      log::warning("process", "cannot start {}: no such file", name);
    }
    platform::child_watcher::instance().report_not_started(guarded(std::move(done), std::move(name)));
    return false;
  }
  // The lines below name the file found.
  const std::string name = program->string();
  auto callback = guarded(std::move(done), name);
  platform::spawn_options options;
  options.working_folder = fs::path(working_folder);
  options.stderr_to_stdout = redirect;
  // command_for also sets options.search_path, true only for the xdg-open case, whose first word
  // is a bare name.
  auto argv = command_for(*program, parameters, options.search_path);
  if (!argv) {
    log::warning("process", "cannot start {}: its parameters leave a quote open", name);
    platform::child_watcher::instance().report_not_started(std::move(callback));
    return false;
  }
  auto r = platform::spawn(*argv, options);
  // A negative pid means the spawn failed; r.error is the errno value that strerror turns into
  // text.
  if (r.pid < 0) {
    log::warning("process", "cannot start {}: {}", name, std::strerror(r.error));
    platform::child_watcher::instance().report_not_started(std::move(callback));
    return false;
  }
  log::info("process", "started {} (pid {})", name, r.pid);
  platform::child_watcher::instance().watch(r.pid, std::move(callback));
  return true;
}

}  // namespace

bool shell_execute_as(std::string_view file, std::string_view parameters, std::string_view working_folder,
                      bool as_admin, exit_callback done) {
  // as_admin only adds this log line; the program starts like any other.
  if (as_admin) log::info("process", "{}: no elevation on this system, starting it normally", file);
  return start_program(file, parameters, working_folder, false, std::move(done));
}

bool shell_execute(std::string_view file, std::string_view parameters, std::string_view working_folder,
                   exit_callback done) {
  return start_program(file, parameters, working_folder, false, std::move(done));
}

bool shell_execute_exit_code(std::string_view file, std::string_view parameters, std::string_view working_folder,
                             int& exit_code, std::chrono::milliseconds limit) {
  struct outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, started = false;
    int code = 0;
  };
  // Shared, because the callback may run after this function has given up waiting; the callback's
  // copy keeps the outcome alive then.
  auto o = std::make_shared<outcome>();
  start_program(file, parameters, working_folder, false, [o](bool started, int code) {
    std::lock_guard lock(o->mutex);
    o->done = true;
    o->started = started;
    o->code = code;
    o->cv.notify_all();
  });
  std::unique_lock lock(o->mutex);
  // The predicate also covers a callback that ran before the wait began. On timeout exit_code is
  // left as it was and the program keeps running.
  if (!o->cv.wait_for(lock, scaled(limit), [&] { return o->done; })) {
    log::warning("process", "{} still runs after the wait limit; not waiting longer", file);
    return false;
  }
  if (!o->started) return false;
  exit_code = o->code;
  return true;
}

bool run_process_redirected(std::string_view exe, std::string_view parameters, std::string_view working_folder,
                            exit_callback done) {
  // The length counts the two quotes and the space around exe: exe "a" and parameters "x y" give 1
  // + 3 + 3 = 7.
  std::size_t length = exe.size() + 3 + parameters.size();  // "\"exe\" parameters"
  if (length > kMaxRedirectedCommandLine) {
    log::warning("process", "refused to start {}: command line of {} characters", exe, length);
    platform::child_watcher::instance().report_not_started(guarded(std::move(done), std::string(exe)));
    return false;
  }
  return start_program(exe, parameters, working_folder, true, std::move(done));
}

// The first pid found, or 0 when none matches.
int is_process_running(std::string_view name) {
  auto pids = platform::find_processes(name);
  return pids.empty() ? 0 : pids.front();
}

bool is_process_running_ansi(std::string_view name) { return is_process_running(name) != 0; }

// Returns true when any process matched, even if some could not be ended.
bool kill_processes(std::string_view name) {
  auto pids = platform::find_processes(name);
  for (int pid : pids) {
    if (platform::kill_process(pid))
      log::info("process", "ended {} (pid {})", name, pid);
    else
      log::warning("process", "could not end {} (pid {})", name, pid);
  }
  return !pids.empty();
}

// Only reports whether a process of that name runs; no window is touched.
bool show_process_windows(std::string_view name) { return is_process_running(name) != 0; }

}  // namespace Trel
