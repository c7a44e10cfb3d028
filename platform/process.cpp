#include "platform/process.h"

#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace platform {

namespace {

// The text fits the pipe's buffer (kMaxStdinText is far below it), so the
// write completes at once whether or not the child reads. A child that has
// already ended would raise SIGPIPE: it is held back on this thread and
// taken off again, so the caller only sees the child's exit code.
void feed_input(int fd, const std::string& text) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  size_t done = 0;
  bool broken = false;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (broken) {
    timespec none{};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

spawn_result spawn(const std::vector<std::string>& argv, const spawn_options& options) {
  if (argv.empty() || argv[0].empty()) return {-1, EINVAL};
  if (options.stdin_text && options.stdin_text->size() > kMaxStdinText) return {-1, EINVAL};
  unique_fd input_read, input_write;
  if (options.stdin_text) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {-1, errno};
    input_read.reset(ends[0]);
    input_write.reset(ends[1]);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_read) posix_spawn_file_actions_adddup2(&actions, input_read.get(), STDIN_FILENO);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
  if (options.stderr_to_stdout) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!options.working_folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  // Last, once the standard streams are in place: the child keeps only those.
  // Not every descriptor of this process is ours to mark close-on-exec (the
  // BitTorrent kit's sockets are not), and a program holding one of our
  // listening ports outlives us and keeps the next start from binding it.
  if (const int e = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return {-1, e};
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever ours are.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  char** env = environ;
  std::vector<char*> merged;
  if (!options.environment.empty()) {
    const auto replaced = [&](std::string_view variable) {
      const auto eq = variable.find('=');
      if (eq == std::string_view::npos) return false;
      const auto name = variable.substr(0, eq + 1);
      return std::any_of(options.environment.begin(), options.environment.end(),
                         [&](const std::string& e) { return e.starts_with(name); });
    };
    for (char** v = environ; *v; ++v)
      if (!replaced(*v)) merged.push_back(*v);
    for (const auto& e : options.environment) merged.push_back(const_cast<char*>(e.c_str()));
    merged.push_back(nullptr);
    env = merged.data();
  }
  pid_t pid = -1;
  int rc = options.search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env)
                               : posix_spawn(&pid, args[0], &actions, &attr, args.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, rc};
  if (input_write) {
    input_read.reset();
    feed_input(input_write.get(), *options.stdin_text);
  }
  return {pid, 0};
}

// --- child_watcher ----------------------------------------------------------

struct child_watcher::state {
  struct entry {
    unique_fd pidfd;
    int pid = 0;  // 0 for a "not started" report
    exit_callback done;
  };
  std::mutex mutex;  // guards pending, stopping and thread start
  std::vector<entry> pending;
  bool stopping = false;
  std::thread thread;
  unique_fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::vector<entry> watched;  // watcher thread only

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
  void add(entry e) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      pending.push_back(std::move(e));
      if (!thread.joinable()) thread = std::thread([this] { loop(); });
    }
    poke();
  }
  static void call(exit_callback& done, bool started, int code) {
    try {
      if (done) done(started, code);
    } catch (...) {
      // A callback's failure is its own; the watcher goes on with the others.
    }
  }
  void loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        for (auto& e : pending) watched.push_back(std::move(e));
        pending.clear();
      }
      // Not-started reports go out at once.
      for (auto it = watched.begin(); it != watched.end();) {
        if (it->pid == 0) {
          call(it->done, false, 0);
          it = watched.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
      for (auto& e : watched) fds.push_back({e.pidfd.get(), POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake.get(), &v, sizeof v);
      }
      std::vector<entry> still;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        auto& e = watched[i];
        if (fds[i + 1].revents == 0) {
          still.push_back(std::move(e));
          continue;
        }
        siginfo_t info{};
        int rc;
        do {
          rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(e.pidfd.get()), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        int code = 0;
        if (rc == 0) code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        // rc != 0: someone else reaped it; the program did start, the code is lost.
        call(e.done, true, code);
      }
      watched = std::move(still);
    }
  }
};

child_watcher::child_watcher() : state_(std::make_unique<state>()) {}

child_watcher::~child_watcher() {
  stop();
  std::lock_guard lock(state_->mutex);
  // exit() called inside a callback destroys the process's watcher on the
  // watcher's own thread: it cannot join itself, and it is the thread that ends.
  if (state_->thread.joinable() && state_->thread.get_id() == std::this_thread::get_id()) state_->thread.detach();
}

child_watcher& child_watcher::instance() {
  static child_watcher watcher;
  return watcher;
}

void child_watcher::watch(int pid, exit_callback done) {
  unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // pidfds are close-on-exec
  if (!pidfd) {
    // It cannot be followed (a kernel without pidfds): it did start, its code is unknown.
    state_->add({unique_fd(), 0, [done = std::move(done)](bool, int) {
                   if (done) done(true, -1);
                 }});
    return;
  }
  state_->add({std::move(pidfd), pid, std::move(done)});
}

void child_watcher::report_not_started(exit_callback done) { state_->add({unique_fd(), 0, std::move(done)}); }

void child_watcher::stop() {
  std::thread t;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // A callback that stops its watcher runs on the watcher itself: it only
    // asks, and the thread stays here for the next stop to join.
    if (state_->thread.get_id() != std::this_thread::get_id()) t = std::move(state_->thread);
  }
  state_->poke();
  if (t.joinable()) t.join();
}

bool start(const std::vector<std::string>& argv, const spawn_options& options, exit_callback done) {
  auto r = spawn(argv, options);
  if (r.pid < 0) {
    child_watcher::instance().report_not_started(std::move(done));
    return false;
  }
  child_watcher::instance().watch(r.pid, std::move(done));
  return true;
}

std::optional<int> start_and_wait(const std::vector<std::string>& argv, const spawn_options& options,
                                  std::chrono::milliseconds limit) {
  auto outcome = std::make_shared<std::promise<std::pair<bool, int>>>();
  auto future = outcome->get_future();
  start(argv, options, [outcome](bool started, int code) { outcome->set_value({started, code}); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  auto [started, code] = future.get();
  if (!started) return std::nullopt;
  return code;
}

// --- /proc ------------------------------------------------------------------

namespace {

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string name_of(const std::string& pid) {
  std::string proc = "/proc/" + pid;
  char buf[4096];
  ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.substr(target.size() - deleted.size()) == deleted)
      target.remove_suffix(deleted.size());
    return base_name(target);
  }
  // Another user's process or a kernel thread: the first word of its command line.
  unique_fd fd(::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return base_name(std::string_view(buf));
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::vector<process_entry> list_processes() {
  std::vector<process_entry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string name = name_of(d->d_name);
    if (!name.empty()) out.push_back({static_cast<int>(pid), std::move(name)});
  }
  ::closedir(dir);
  return out;
}

bool process_name_matches(std::string_view running, std::string_view wanted) {
  if (wanted.empty()) return false;
  if (iequal(running, wanted)) return true;
  constexpr std::string_view exe = ".exe";
  return wanted.size() > exe.size() && iequal(wanted.substr(wanted.size() - exe.size()), exe) &&
         iequal(running, wanted.substr(0, wanted.size() - exe.size()));
}

std::vector<int> find_processes(std::string_view name) {
  std::vector<int> pids;
  int self = ::getpid();
  for (const auto& p : list_processes())
    if (p.pid != self && process_name_matches(p.name, name)) pids.push_back(p.pid);
  return pids;
}

bool kill_process(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

bool open_with_desktop(std::string_view target) {
  if (target.empty()) return false;
  spawn_options options;
  options.search_path = true;
  // "--" is not understood by xdg-open; a target starting with '-' is made a path instead.
  std::string arg(target);
  if (arg.front() == '-') arg = "./" + arg;
  return start({"xdg-open", arg}, options, nullptr);
}

}  // namespace platform
