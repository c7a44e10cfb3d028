#pragma once
// Starting outside programs and finding or ending running ones by name.
//
// A program is started from an argument vector, never through a shell: the
// Windows-style parameter text the callers build is split by the Windows
// rules here. A file that does not exist as written is also looked up
// without ".exe"; a ".bat" runs with /bin/sh; a folder or a document (a file
// that is not executable) opens with the desktop's handler. There is no
// elevation: "as administrator" starts normally.
//
// Exit callbacks are called exactly once, on the child watcher's thread
// (never on the caller's): (true, exit code) after the program ended, or
// (false, 0) when it did not start, also when its file is missing or the
// parameters are malformed. A program that a signal ended reports 128 + the
// signal number.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace Trel {

using exit_callback = std::function<void(bool started, int exit_code)>;

// Longest "\"exe\" parameters" text run_process_redirected starts.
inline constexpr std::size_t kMaxRedirectedCommandLine = 2047;
// How long shell_execute_exit_code waits by default (times the time scale).
inline constexpr std::chrono::minutes kExitCodeWaitLimit{10};

bool shell_execute_as(std::string_view file, std::string_view parameters, std::string_view working_folder,
                      bool as_admin, exit_callback done);
bool shell_execute(std::string_view file, std::string_view parameters, std::string_view working_folder,
                   exit_callback done);

// Starts the program and waits for its end on the calling thread, at most
// `limit` (scaled by the deployment's time scale). True with the exit code
// stored when it ended in time; false when it did not start or is still
// running at the limit (it is left running; exit_code is then untouched).
bool shell_execute_exit_code(std::string_view file, std::string_view parameters, std::string_view working_folder,
                             int& exit_code,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(kExitCodeWaitLimit));

// Starts a console tool with standard output and standard error both going
// to this process's standard output. Refused when "\"exe\" parameters" is
// longer than kMaxRedirectedCommandLine.
bool run_process_redirected(std::string_view exe, std::string_view parameters, std::string_view working_folder,
                            exit_callback done);

// The id of the first running process with that executable file name
// (without letter case; "x.exe" also finds "x"), 0 when none.
int is_process_running(std::string_view name);
bool is_process_running_ansi(std::string_view name);

// Ends every process with that name (SIGKILL); true when at least one matched.
bool kill_processes(std::string_view name);

// There are no top-level windows to show here: true when such a process runs.
bool show_process_windows(std::string_view name);

}  // namespace Trel
