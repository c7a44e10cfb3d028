/*
 * Tests how programs are started and watched to their end. It covers spawn's error codes, and the
 * single report per program from child_watcher with the exit code or 128 plus the signal. It also
 * covers start_and_wait's time limit, arguments, working folder, environment and standard input
 * arriving unchanged, and children inheriting only the standard streams. The remaining tests cover
 * scanning processes by file name and Windows-style command-line splitting and quoting. Child
 * programs are small shell scripts or /bin tools, and run_program collects their output through a
 * pipe.
 */
#include "platform/process.h"

#include "platform/command_line.h"
#include "platform/instance_lock.h"
#include "platform/key_store.h"
#include "platform/tests/child_programs.h"
#include "platform/window_endpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using reports = test_support::exit_reports;

// Setting owner_all replaces the file's other permission bits, which leaves the script executable
// by its owner only.
fs::path write_script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

TEST(Spawn, MissingProgramAndEmptyArguments) {
  // spawn reports an errno value: ENOENT for a program that is not there and EINVAL for an empty
  // argument list.
  EXPECT_EQ(platform::spawn({"/nonexistent/program"}).error, ENOENT);
  EXPECT_EQ(platform::spawn({}).error, EINVAL);
}

TEST(ChildWatcher, ExitCodeReachesTheCallbackOnce) {
  test_support::temp_home home;
  auto script = write_script(home.root() / "three", "exit 3");
  reports r;
  ASSERT_TRUE(platform::start({script.string()}, {}, r.callback()));
  // Exactly one report: the program started, with exit code 3.
  EXPECT_EQ(r.settle(), (std::vector<std::pair<bool, int>>{{true, 3}}));
}

TEST(ChildWatcher, MissingProgramReportsNotStartedOnce) {
  reports r;
  EXPECT_FALSE(platform::start({"/nonexistent/program"}, {}, r.callback()));
  // start returns false, yet the callback still runs once with started false and code 0.
  EXPECT_EQ(r.settle(), (std::vector<std::pair<bool, int>>{{false, 0}}));
}

TEST(ChildWatcher, KilledProgramReportsTheSignal) {
  reports r;
  auto s = platform::spawn({"/bin/sleep", "30"});
  ASSERT_GT(s.pid, 0);
  platform::child_watcher::instance().watch(s.pid, r.callback());
  EXPECT_TRUE(platform::kill_process(s.pid));
  // A death by SIGKILL, which is 9, is reported as 128 + 9 = 137.
  EXPECT_EQ(r.settle(), (std::vector<std::pair<bool, int>>{{true, 128 + SIGKILL}}));
}

TEST(ChildWatcher, WaitWithALimit) {
  // start_and_wait gives the exit code when the program ends in time. It gives nothing when the
  // program cannot start, or when sleep outlasts the 20 ms limit.
  EXPECT_EQ(platform::start_and_wait({"/bin/sh", "-c", "exit 7"}, {}, 30s), 7);
  EXPECT_EQ(platform::start_and_wait({"/nonexistent"}, {}, 30s), std::nullopt);
  auto sleeper = platform::start_and_wait({"/bin/sleep", "30"}, {}, 20ms);
  EXPECT_EQ(sleeper, std::nullopt);
  // The sleeper left running is ended here. The fields of /proc/<pid>/stat begin with pid, name,
  // state and parent pid, so the fourth value read is the parent.
  for (int pid : platform::find_processes("sleep")) {
    // Only our own children: their parent is this process.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, c;
    int ppid = 0;
    stat >> a >> b >> c >> ppid;
    if (ppid == ::getpid()) platform::kill_process(pid);
  }
}

// What a watcher's callbacks and its owner did, in order.
struct watch_journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(const std::string& what) {
    std::lock_guard lock(mutex);
    entries.push_back(what);
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// A callback is running when the owner stops the watcher: from another thread,
// or from the callback itself (which only asks). Either way the owner's stop
// returns after the callback, and nothing is reported after it.
TEST(ChildWatcher, TheOwnersStopWaitsForTheCallbackRunning) {
  // The test runs twice: once with the callback also calling stop on its own watcher, and once
  // without.
  for (const bool callback_stops_first : {false, true}) {
    SCOPED_TRACE(callback_stops_first ? "the callback stops its watcher" : "only the owner stops");
    watch_journal journal;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // The test uses a watcher of its own rather than the shared instance, so stopping it touches
    // no other test.
    auto watcher = std::make_unique<platform::child_watcher>();
    watcher->report_not_started([&, released](bool, int) {
      if (callback_stops_first) watcher->stop();  // must not wait for itself
      entered.set_value();
      released.wait();
      journal.add("callback ended");
    });
    // Waiting until the callback has entered makes sure the owner's stop meets a running callback.
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] {
      watcher->stop();
      journal.add("owner's stop returned");
    });
    release.set_value();
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    // The journal order shows that the owner's stop returned only after the callback ended.
    EXPECT_EQ(journal.copy(), (std::vector<std::string>{"callback ended", "owner's stop returned"}));

    // A stopped watcher reports nothing more, and goes without waiting for anything.
    std::atomic<bool> reported{false};
    // This report is never delivered after stop, and reset destroys the watcher without waiting.
    watcher->report_not_started([&](bool, int) { reported = true; });
    watcher.reset();
    EXPECT_FALSE(reported);
  }
}

TEST(Spawn, WorkingFolderAndArgumentsArriveAsGiven) {
  test_support::temp_home home;
  auto script = write_script(home.root() / "args", "pwd; for a in \"$@\"; do echo \"[$a]\"; done");
  platform::spawn_options options;
  options.working_folder = home.home();
  auto out = test_support::run_program({script.string(), "a b", "$(touch x)", ";", ""}, options);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, home.home().string() + "\n[a b]\n[$(touch x)]\n[;]\n[]\n");
  EXPECT_FALSE(fs::exists(home.home() / "x"));
}

TEST(Spawn, EnvironmentEntriesAreSetOnTopOfOurs) {
  ASSERT_EQ(::setenv("RAVO_SPAWN_KEPT", "ours", 1), 0);
  ASSERT_EQ(::setenv("RAVO_SPAWN_REPLACED", "ours", 1), 0);
  const std::vector<std::string> show = {"/bin/sh", "-c",
                                         "echo \"$RAVO_SPAWN_KEPT|$RAVO_SPAWN_REPLACED|$RAVO_SPAWN_NEW|$TZ\""};
  platform::spawn_options options;
  // Entries replace or add variables on top of this process's environment. A value is everything
  // after the first '=', so "a=b c" stays whole.
  options.environment = {"RAVO_SPAWN_REPLACED=theirs", "RAVO_SPAWN_NEW=a=b c", "TZ=UTC"};
  EXPECT_EQ(test_support::run_program(show, options).output, "ours|theirs|a=b c|UTC\n");
  // Ours is untouched, and a start without entries passes ours on.
  EXPECT_STREQ(::getenv("RAVO_SPAWN_REPLACED"), "ours");
  EXPECT_EQ(::getenv("RAVO_SPAWN_NEW"), nullptr);
  // Without entries the child sees our values. "ours|ours|" is exactly the first 10 characters of
  // its output.
  EXPECT_EQ(test_support::run_program(show).output.substr(0, 10), "ours|ours|");
  ::unsetenv("RAVO_SPAWN_KEPT");
  ::unsetenv("RAVO_SPAWN_REPLACED");
}

TEST(Spawn, StandardInputCarriesTheTextAndNeverTheCommandLine) {
  test_support::temp_home home;
  // The script echoes one line of its input, then prints its own command line with the NUL
  // separators turned into spaces.
  auto script = write_script(home.root() / "reader",
                             "read -r line; echo \"[$line]\"; tr '\\0' ' ' < /proc/$$/cmdline; echo");
  platform::spawn_options options;
  options.stdin_text = "pass \"word\"\n";
  auto out = test_support::run_program({script.string()}, options);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output.substr(0, out.output.find('\n')), "[pass \"word\"]");
  // "word" appears nowhere after the first output line, so the text was not passed on the command
  // line.
  EXPECT_EQ(out.output.find("word", out.output.find('\n')), std::string::npos);

  // Cases where the child does not read all of it, or at all: the start still
  // reports the child's own exit code and our process keeps running.
  struct {
    const char* body;
    std::string text;
    int code;
  } cases[] = {
      {"exit 7", std::string(platform::kMaxStdinText, 'x'), 7},
      {"head -c 1 >/dev/null; exit 3", "abc", 3},
      {"cat", "", 0},
  };
  // In each case the exit code must be the child's own, even when the child exits before reading
  // the whole of kMaxStdinText or reads only one byte.
  for (const auto& c : cases) {
    auto quick = write_script(home.root() / "quick", c.body);
    platform::spawn_options o;
    o.stdin_text = c.text;
    EXPECT_EQ(test_support::run_program({quick.string()}, o).exit_code, c.code) << c.body;
  }
  platform::spawn_options too_long;
  too_long.stdin_text = std::string(platform::kMaxStdinText + 1, 'x');
  // One byte over kMaxStdinText makes spawn refuse with EINVAL.
  EXPECT_EQ(platform::spawn({script.string()}, too_long).error, EINVAL);
}

// The lock file, window socket, database and eventfd are open in this process while the child
// runs. ls -l shows each of the child's descriptor targets, so none of these names may appear in
// its listing.
TEST(Spawn, ChildrenHoldNoneOfOurDescriptors) {
  test_support::temp_home home;
  platform::instance_lock lock("SornRavoClientMutex");
  ASSERT_TRUE(lock.owned());
  platform::window_server window("SornRavoUIMainFrame", [](const platform::window_message&) { return 0; });
  ASSERT_TRUE(window.valid());
  platform::key_store store(home.root() / "registry.db");
  ASSERT_EQ(store.set("HKEY_CURRENT_USER", "k", "n", "v"), platform::key_store::write_result::written);

  // The child lists the descriptors it holds.
  auto listing = test_support::run_program({"/bin/sh", "-c", "ls -l /proc/$$/fd"});
  ASSERT_EQ(listing.exit_code, 0) << listing.output;
  EXPECT_EQ(listing.output.find(".lock"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("socket:"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("registry.db"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("eventfd"), std::string::npos) << listing.output;
}

// Descriptors left open without close-on-exec, as a library may leave them
// (the BitTorrent kit's listening sockets): no started program inherits one,
// whichever way it is started; only the standard streams go across.
TEST(Spawn, ChildrenKeepOnlyTheStandardStreamsOfDescriptorsLeftInheritable) {
  test_support::temp_home home;
  std::vector<int> open_fds;
  // keep fails the test on a descriptor that could not be opened and records each one so it can be
  // closed at the end.
  const auto keep = [&](int fd) {
    ASSERT_GE(fd, 0) << std::strerror(errno);
    open_fds.push_back(fd);
  };
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  keep(tcp);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(tcp, 8), 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  keep(udp);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  keep(ends[0]);
  keep(ends[1]);
  std::ofstream(home.root() / "held") << "x";
  keep(::open((home.root() / "held").c_str(), O_RDONLY));
  keep(::dup2(tcp, 1000));  // far above the rest, and dup2 never sets close-on-exec
  // Every descriptor is confirmed inheritable first. A clean listing therefore shows what the
  // start code does, not flags that were already set.
  for (int fd : open_fds) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;

  struct Case {
    const char* name;
    std::function<void(platform::spawn_options&)> set;
  };
  // Each case sets a different spawn option, since each option may take a different path when the
  // child is started.
  const std::vector<Case> cases = {
      {"plain", [](platform::spawn_options&) {}},
      {"standard input text", [](platform::spawn_options& o) { o.stdin_text = "secret\n"; }},
      {"standard error to output", [](platform::spawn_options& o) { o.stderr_to_stdout = true; }},
      {"working folder", [&](platform::spawn_options& o) { o.working_folder = home.home(); }},
  };
  for (const auto& c : cases) {
    platform::spawn_options options;
    c.set(options);
    // The shell lists its own descriptors (ls runs as another process).
    auto listing = test_support::run_program({"/bin/sh", "-c", "ls /proc/$$/fd"}, options);
    EXPECT_EQ(listing.exit_code, 0) << c.name;
    // Only descriptors 0, 1 and 2 may be listed.
    EXPECT_EQ(listing.output, "0\n1\n2\n") << c.name;
  }
  for (int fd : open_fds) ::close(fd);
}

namespace {
// The cast to unsigned char is needed because std::tolower on a negative char value is undefined.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

TEST(ProcessScan, FindsByFileNameWithoutCaseAndEndsEveryMatch) {
  test_support::temp_home home;
  // A name of this run only: other tests run programs called "FakeGame" at the same time.
  const std::string name = "ScanGame" + std::to_string(::getpid());
  fs::path game = home.root() / name;
  // Copying sleep under the unique name lets the scan find these two processes by file name.
  fs::copy_file("/bin/sleep", game);
  fs::permissions(game, fs::perms::owner_all);
  std::vector<int> pids;
  reports first, second;
  for (auto* r : {&first, &second}) {
    auto s = platform::spawn({game.string(), "30"});
    ASSERT_GT(s.pid, 0);
    pids.push_back(s.pid);
    platform::child_watcher::instance().watch(s.pid, r->callback());
  }
  // The lower-case name plus ".EXE" still finds both processes. Letter case is ignored, and a
  // wanted ".exe" matches a running name that lacks it.
  auto found = platform::find_processes(lower(name) + ".EXE");
  std::sort(found.begin(), found.end());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(found, pids);
  // The name without its last character finds nothing, so only whole names match.
  EXPECT_TRUE(platform::find_processes(name.substr(0, name.size() - 1)).empty());
  EXPECT_TRUE(platform::find_processes("").empty());
  for (int pid : found) EXPECT_TRUE(platform::kill_process(pid));
  // Each killed copy is reported exactly once, as death by SIGKILL.
  EXPECT_EQ(first.settle(), (std::vector<std::pair<bool, int>>{{true, 128 + SIGKILL}}));
  EXPECT_EQ(second.settle(), (std::vector<std::pair<bool, int>>{{true, 128 + SIGKILL}}));
  EXPECT_TRUE(platform::find_processes(name).empty());
}

TEST(ProcessScan, NameRules) {
  struct row {
    const char* running;
    const char* wanted;
    bool match;
  };
  // A wanted ".exe" matches a running name without one, but a running "game.exe" does not match a
  // wanted "game". An empty wanted name matches nothing.
  for (const row& r : std::initializer_list<row>{{"Game.exe", "game.EXE", true},
                                                 {"game", "Game.exe", true},
                                                 {"game", "game", true},
                                                 {"game.exe", "game", false},
                                                 {"game2", "game.exe", false},
                                                 {"x", "", false}})
    EXPECT_EQ(platform::process_name_matches(r.running, r.wanted), r.match) << r.running << " / " << r.wanted;
  // The process list includes this process under its file name.
  auto self = platform::list_processes();
  EXPECT_TRUE(std::any_of(self.begin(), self.end(), [](const platform::process_entry& e) {
    return e.pid == ::getpid() && e.name == "platform_tests";
  }));
}

TEST(CommandLine, WindowsSplittingRules) {
  struct row {
    const char* text;
    std::vector<std::string> args;
  };
  // Backslashes count as text unless they come before a quote. Before a quote, 2n backslashes give
  // n backslashes and the quote opens or closes a group, while 2n+1 backslashes give n backslashes
  // and a literal quote. For example, in a\\"b c" two backslashes become one, the quote opens a
  // group, and the result is a\b c. Inside quotes, a doubled quote gives one literal quote.
  for (const row& r : std::initializer_list<row>{
           {"", {}},
           {"  a   b\tc ", {"a", "b", "c"}},
           {R"("a b" c)", {"a b", "c"}},
           {R"(a"b c"d)", {"ab cd"}},
           {R"(\"a\")", {"\"a\""}},
           {R"(a\\\"b)", {"a\\\"b"}},
           {R"(a\\"b c")", {"a\\b c"}},
           {R"(C:\Games\x\ "D:\a b\\")", {"C:\\Games\\x\\", "D:\\a b\\"}},
           {R"("a""b")", {"a\"b"}},
           {R"("")", {""}},
           {R"(-o"C:\out dir" -y)", {"-oC:\\out dir", "-y"}},
       }) {
    auto got = platform::split_command_line(r.text);
    ASSERT_TRUE(got) << r.text;
    EXPECT_EQ(*got, r.args) << r.text;
  }
  // A quote that is never closed makes the split fail as a whole, rather than return a partial
  // list.
  for (const char* open : {"\"a", "a \"b c", R"(a \\"b)"}) EXPECT_FALSE(platform::split_command_line(open)) << open;
}

// Quoting each argument and splitting the joined text gives back the same list. This includes the
// empty argument, the embedded quote and trailing backslashes.
TEST(CommandLine, QuotedArgumentsSplitBack) {
  std::vector<std::string> args = {"plain", "with space", "", "quote\"inside", "trail\\", "both \\\" x\\\\"};
  std::string text;
  for (const auto& a : args) text += platform::quote_argument(a) + " ";
  EXPECT_EQ(platform::split_command_line(text), args);
}

}  // namespace
