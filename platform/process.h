#pragma once
// Starting, watching, finding and ending programs.
//
// Programs start from an argument vector with posix_spawn, never through a
// shell. A started program gets the standard streams and no other descriptor
// of ours, close-on-exec or not (not the local API's socket, not the instance
// lock, not the BitTorrent kit's sockets).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct spawn_options {
  std::filesystem::path working_folder;  // empty: the caller's
  int stdout_fd = -1;                    // given: the child's standard output
  bool stderr_to_stdout = false;         // standard error goes where standard output goes
  bool search_path = false;              // argv[0] without '/' is looked up in PATH
  // Given: the child's standard input is a pipe that holds this text, then
  // end of file. For secrets a child reads at start (a password, a token),
  // which must not show in /proc/<pid>/cmdline; at most kMaxStdinText bytes,
  // so the write never waits on a child that does not read.
  std::optional<std::string> stdin_text;
  // "NAME=value" entries set in the child's environment on top of ours (an
  // entry replaces our variable of that name); ours is left as it is.
  std::vector<std::string> environment;
  // The child leads a process group of its own, so that a terminal's hang-up
  // or interrupt reaches only us: for a tool we end ourselves when we quit.
  bool own_process_group = false;
};

inline constexpr std::size_t kMaxStdinText = 4096;

struct spawn_result {
  int pid = -1;
  int error = 0;  // errno when pid < 0: ENOENT for a missing program file
};

// Starts argv[0] with the arguments. An empty argv gives EINVAL.
spawn_result spawn(const std::vector<std::string>& argv, const spawn_options& options = {});

// The exit code as the Windows callers know it: the code of a normal exit,
// 128 + the signal number for a program a signal ended.
using exit_callback = std::function<void(bool started, int exit_code)>;

// Owns the one thread that waits for started programs and reports each one's
// end exactly once. Callbacks run on that thread, one at a time, never on the
// thread that started the program; a callback that throws is ignored.
class child_watcher {
 public:
  // The process's watcher; stopped and joined when the process exits.
  static child_watcher& instance();
  child_watcher();  // one of its own (tests)
  // stop(). On the watcher's own thread (a callback that exits the process)
  // that thread is the one ending, and is let go instead.
  ~child_watcher();

  // Reports (true, exit code) when the child ends.
  void watch(int pid, exit_callback done);
  // Reports (false, 0) on the watcher's thread: for a start that failed.
  void report_not_started(exit_callback done);
  // Stops and joins the thread once the callback running has returned; ends
  // still pending are not reported. From a callback it only asks: the thread
  // ends after that callback, and the next stop() or the destructor joins it.
  void stop();

  child_watcher(const child_watcher&) = delete;
  child_watcher& operator=(const child_watcher&) = delete;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// spawn, then watch: the callback hears (true, code) or (false, 0), once.
bool start(const std::vector<std::string>& argv, const spawn_options& options, exit_callback done);

// Waits for a started child, at most `limit`; the exit code, or nothing when
// the limit passed first (the child keeps running and is still reaped).
std::optional<int> start_and_wait(const std::vector<std::string>& argv, const spawn_options& options,
                                  std::chrono::milliseconds limit);

struct process_entry {
  int pid = 0;
  std::string name;  // file name of /proc/PID/exe, else of the first word of cmdline
};

// Every process we can see; empty when /proc cannot be read.
std::vector<process_entry> list_processes();

// Whether a running program's file name is the one asked for: equal without
// letter case, or equal to the name without its ".exe" (Windows names of
// programs that are built here without the suffix).
bool process_name_matches(std::string_view running, std::string_view wanted);

// The ids of the processes with that name, in /proc order; this process is never among them.
std::vector<int> find_processes(std::string_view name);

// SIGKILL; true when the signal was delivered.
bool kill_process(int pid);

// Opens a URL, file or folder with the desktop's handler (xdg-open), without waiting.
bool open_with_desktop(std::string_view target);

}  // namespace platform
