/*
 * Tests the process functions by launching shell scripts and a copy of /bin/sleep written into a
 * temporary home directory. Each launch reports (started, exit code) through a callback.
 * exit_reports collects those reports, and settle() returns the list, which the tests expect to
 * hold exactly one entry per launch. A name ending in ".exe" runs the file without that suffix,
 * parameters are split by Windows quoting rules with no shell, and .bat files run through the
 * shell. One test sends logging to a file to check the exact messages about names looked for,
 * starts and endings.
 */
#include "foundation/process.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "platform/process.h"
#include "platform/tests/child_programs.h"

#include <fstream>
#include <future>
#include <mutex>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using reports = test_support::exit_reports;
using outcome = reports::outcome;


class Process : public ::testing::Test {
 protected:
  test_support::temp_home home;
  // Every test gets its own temp_home, so the files written in one test are not seen by another.
  fs::path dir = home.root();

  fs::path script(const std::string& name, const std::string& body) {
    fs::path file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    // owner_all adds the execute bit, which the "#!/bin/sh" line needs before the script can run
    // directly.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Process, ExitCodeReachesTheCallbackOnceAfterTheEnd) {
  auto game = script("game", "exit 3");
  reports r;
  // "game.exe" does not exist, so the call runs the file "game". The exit code 3 arrives in a
  // single report of started=true.
  EXPECT_TRUE(Trel::shell_execute((dir / "game.exe").string(), "", dir.string(), r.callback()));
  EXPECT_EQ(r.settle(), (outcome{{true, 3}}));

  reports admin;
  EXPECT_TRUE(Trel::shell_execute_as(game.string(), "", "", true, admin.callback()));
  EXPECT_EQ(admin.settle(), (outcome{{true, 3}}));
}

TEST_F(Process, FailedStartsReportNotStartedOnce) {
  script("tool", "exit 0");
  struct row {
    std::string file, parameters;
  };
  // The three rows are a missing file, an empty name, and parameters with an unbalanced quote.
  // Each returns false and reports (false, 0) exactly once.
  for (const row& r : {row{(dir / "missing.exe").string(), ""}, row{"", ""},
                       row{(dir / "tool").string(), "\"unbalanced"}}) {
    reports rep;
    EXPECT_FALSE(Trel::shell_execute(r.file, r.parameters, "", rep.callback())) << r.file << r.parameters;
    EXPECT_EQ(rep.settle(), (outcome{{false, 0}})) << r.file << r.parameters;
  }
  // A callback that throws does not escape shell_execute, which still returns false for the
  // missing file.
  EXPECT_FALSE(Trel::shell_execute((dir / "missing").string(), "", "", [](bool, int) { throw std::runtime_error("x"); }));
}

// A program named with ".exe" runs from the file without it: the log names
// the file found, or both names looked for.
TEST_F(Process, TheLogNamesTheFilesLookedFor) {
  script("game", "exit 3");
  const fs::path log_file = dir / "process.log";
  // stderr output is turned off while logging goes to the file and is restored before the checks.
  Trel::log::set_stderr(false);
  ASSERT_TRUE(Trel::log::set_file(log_file));
  reports found, missing;
  EXPECT_TRUE(Trel::shell_execute((dir / "game.exe").string(), "", dir.string(), found.callback()));
  EXPECT_EQ(found.settle(), (outcome{{true, 3}}));
  EXPECT_FALSE(Trel::shell_execute((dir / "missing.exe").string(), "", "", missing.callback()));
  EXPECT_EQ(missing.settle(), (outcome{{false, 0}}));
  Trel::log::close_file();
  Trel::log::set_stderr(true);
  std::ifstream in(log_file);
  const std::string logged(std::istreambuf_iterator<char>(in), {});
  const std::string game = (dir / "game").string(), gone = (dir / "missing").string();
  for (const std::string& line :
       {"process: started " + game + " (pid ", "process: " + game + " ended with code 3\n",
        "process: cannot start " + gone + ": no such file (nor " + gone + ".exe)\n",
        "process: " + gone + " did not start\n"})
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  // The messages name the file actually run, never the "game.exe" that was asked for.
  EXPECT_EQ(logged.find("game.exe"), std::string::npos) << logged;
}

TEST_F(Process, ParametersAreSplitByWindowsRulesWithoutAShell) {
  script("args", "pwd > out; for a in \"$@\"; do echo \"[$a]\" >> out; done");
  reports r;
  // The quoted part joins into one argument, -oC:\out dir. "$(touch hacked)" is split at the space
  // into two literal arguments and ";" stays literal. The escaped quote gives a"b. The script's
  // first output line is pwd, which confirms the working directory.
  ASSERT_TRUE(Trel::shell_execute((dir / "args").string(), R"(-o"C:\out dir" $(touch hacked) ; "a\"b")",
                                  dir.string(), r.callback()));
  EXPECT_EQ(r.settle(), (outcome{{true, 0}}));
  EXPECT_EQ(read("out"), dir.string() + "\n[-oC:\\out dir]\n[$(touch]\n[hacked)]\n[;]\n[a\"b]\n");
  // No command substitution happened, so the file "hacked" was never created.
  EXPECT_FALSE(fs::exists(dir / "hacked"));
}

TEST_F(Process, BatchFilesRunWithTheShell) {
  // Written without the execute bit: the shell reads the file, and its "exit 5" becomes the
  // reported code.
  std::ofstream(dir / "launch.bat") << "echo started > bat_ran\nexit 5\n";
  reports r;
  ASSERT_TRUE(Trel::shell_execute((dir / "launch.bat").string(), "", dir.string(), r.callback()));
  EXPECT_EQ(r.settle(), (outcome{{true, 5}}));
  EXPECT_EQ(read("bat_ran"), "started\n");
}

TEST_F(Process, ExitCodeWaitHasALimit) {
  script("quick", "exit 4");
  fs::copy_file("/bin/sleep", dir / "SlowTool");
  fs::permissions(dir / "SlowTool", fs::perms::owner_all);
  int code = -1;
  EXPECT_TRUE(Trel::shell_execute_exit_code((dir / "quick").string(), "", "", code));
  EXPECT_EQ(code, 4);
  code = -1;
  EXPECT_FALSE(Trel::shell_execute_exit_code((dir / "missing").string(), "", "", code));
  // With a 20 ms limit and "sleep 30" it returns false and leaves code untouched at -1. The
  // process keeps running, so it is killed by name below.
  EXPECT_FALSE(Trel::shell_execute_exit_code((dir / "SlowTool").string(), "30", "", code, 20ms));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(Trel::kill_processes("SlowTool"));  // left running at the limit
}

TEST_F(Process, RedirectedToolsHaveALengthLimit) {
  script("t", "echo out; echo err >&2");
  std::string exe = (dir / "t").string();
  // room is the longest argument text that still fits within kMaxRedirectedCommandLine for this
  // exe. One more character makes the call fail with a single (false, 0) report.
  std::size_t room = Trel::kMaxRedirectedCommandLine - exe.size() - 3;
  reports fits, too_long;
  EXPECT_TRUE(Trel::run_process_redirected(exe, std::string(room, 'a'), dir.string(), fits.callback()));
  EXPECT_EQ(fits.settle(), (outcome{{true, 0}}));
  EXPECT_FALSE(Trel::run_process_redirected(exe, std::string(room + 1, 'a'), dir.string(), too_long.callback()));
  EXPECT_EQ(too_long.settle(), (outcome{{false, 0}}));
}

TEST_F(Process, FindsAndEndsEveryInstanceByName) {
  fs::copy_file("/bin/sleep", dir / "FakeGame");
  fs::permissions(dir / "FakeGame", fs::perms::owner_all);
  reports first, second;
  // Two instances are started, once as "FakeGame.exe" and once as "FakeGame". The lookups below
  // ignore case and the ".exe" suffix.
  ASSERT_TRUE(Trel::shell_execute((dir / "FakeGame.exe").string(), "30", "", first.callback()));
  ASSERT_TRUE(Trel::shell_execute((dir / "FakeGame").string(), "30", "", second.callback()));
  int pid = Trel::is_process_running("fakegame.exe");
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(Trel::is_process_running_ansi("FAKEGAME"));
  EXPECT_TRUE(Trel::show_process_windows("FakeGame.exe"));
  EXPECT_TRUE(Trel::kill_processes("FakeGame.exe"));
  // 128 + 9 is the shell's exit code for a process ended by signal 9 (SIGKILL), so both instances
  // report being killed.
  EXPECT_EQ(first.settle(), (outcome{{true, 128 + 9}}));
  EXPECT_EQ(second.settle(), (outcome{{true, 128 + 9}}));
  // Once nothing is running, is_process_running gives 0, and kill_processes and
  // show_process_windows return false.
  EXPECT_EQ(Trel::is_process_running("FakeGame.exe"), 0);
  EXPECT_FALSE(Trel::kill_processes("FakeGame.exe"));
  EXPECT_FALSE(Trel::show_process_windows("FakeGame.exe"));
}

}  // namespace
