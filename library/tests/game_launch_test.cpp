// Starting games: the stand-in game of tests/fake_game copied into an install
// folder under a name of this test's own, started through RunApp and waited
// for. Refusals never start anything; parameters never meet a shell.

#include "foundation/message_bus.h"
#include "foundation/registry.h"
#include "library/game_launch.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bus = Trel::bus;

namespace {

std::string FakeGame() {
  const char* dir = std::getenv("RAVO_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/fake_game";
}

// Gives an empty string for a file that does not exist, which the start-line polling loop relies
// on.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What RunApp's end callback reported: whether the program started, and its exit code.
struct Ended {
  bool started;
  int exitCode;
};

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    name_ = "fg" + std::to_string(::getpid()) + "x" + std::to_string(++counter) + ".exe";
    install_ = home_.root() / "apps/Game";
    fs::create_directories(install_ / "bin");
    app_ = std::make_shared<AppInformation>();
    app_->appId = 10000801;
    // The launch path uses a backslash, while the install folder is given with a trailing '/'.
    app_->launchExePath = "bin\\" + name_;
    app_->SetInstallFolder(install_.string() + "/");
    app_->SetStatus(installed);
    Install("bin/" + name_);
  }

  void Install(const std::string& relative) {
    fs::copy_file(FakeGame(), install_ / relative, fs::copy_options::overwrite_existing);
  }
  fs::path Program() const { return install_ / "bin" / name_; }

  AppLaunchErrorCode Run(int region = 1) {
    // A new promise for each Run, shared with the callback, since a promise can take only one
    // value.
    auto ended = std::make_shared<std::promise<Ended>>();
    ended_ = ended->get_future();
    return RunApp(app_, region, [ended](std::uint64_t, bool started, int code) {
      ended->set_value({started, code});
    }, bus_);
  }
  // Waits up to 60 s; ended_.get() then yields the reported end.
  Ended WaitEnd() {
    EXPECT_EQ(ended_.wait_for(60s), std::future_status::ready);
    return ended_.get();
  }

  test_support::temp_home home_;
  bus::ravo_bus bus_{1};
  std::string name_;
  fs::path install_;
  std::shared_ptr<AppInformation> app_;
  std::future<Ended> ended_;
};

TEST_F(Launch, TheGameRunsInItsFolderWithItsParametersAndReportsItsEnd) {
  // Quotes, backslashes and shell syntax must come through as plain arguments: ".runs" should show
  // them split only on whitespace, with double quotes grouping "two words" and x\"y; kept as x"y;,
  // and no pwned file may appear.
  app_->runParam = R"(-window "two words" x\"y; rm -rf ~ $(touch pwned) `id`)";
  // The ".hold" file exists until the running status has been checked and is removed afterwards,
  // so the game is still up at that check.
  std::ofstream(Program().string() + ".hold");
  ASSERT_EQ(Run(), kLaunchOk);
  EXPECT_EQ(app_->GetStatus(), running);
  fs::remove(Program().string() + ".hold");
  const Ended end = WaitEnd();
  EXPECT_TRUE(end.started);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(app_->GetStatus(), installed);
  EXPECT_EQ(Read(Program().string() + ".runs"),
            (install_ / "bin").string() + " [-window] [two words] [x\"y;] [rm] [-rf] [~] [$(touch] [pwned)] [`id`]\n");
  EXPECT_FALSE(fs::exists(install_ / "bin/pwned"));
}

TEST_F(Launch, AnExitCodeAndTheCompatibilityLayersArePassedOn) {
  // The ".exit" file holds the exit code that must come back through the callback.
  std::ofstream(Program().string() + ".exit") << 5;
  app_->compatibilityModeReg = "~ RUNASADMIN WIN7RTM";
  ASSERT_EQ(Run(), kLaunchOk);
  const Ended end = WaitEnd();
  EXPECT_TRUE(end.started);
  EXPECT_EQ(end.exitCode, 5);
  // The layers string is stored under kCompatibilityLayersKey, with the program's full path as the
  // value name.
  EXPECT_EQ(Trel::get_registry_string(Trel::HKEY_CURRENT_USER, kCompatibilityLayersKey, app_->ProgramPath(app_->launchExePath)),
            "~ RUNASADMIN WIN7RTM");
}

TEST_F(Launch, ProgramsOutsideTheInstallFolderOrMissingAreRefused) {
  fs::create_directories(home_.root() / "apps/outside");
  const fs::path outside = home_.root() / "apps/outside/evil.exe";
  fs::copy_file(FakeGame(), outside);
  fs::create_symlink(outside, install_ / "bin/link.exe");
  fs::create_directories(install_ / "bin/folder.exe");
  // Each path must be refused with kLaunchExeMissing and without a status change: paths climbing
  // out, an absolute path outside, a symlink leading out, a missing file, a folder named like a
  // program, an empty path, a 5000-character name and a quoted name.
  for (const std::string& path : {std::string("..\\outside\\evil.exe"), std::string("bin/../../outside/evil.exe"),
                                 outside.string(), std::string("bin\\link.exe"), std::string("bin\\missing.exe"),
                                 std::string("bin\\folder.exe"), std::string(""), std::string(5000, 'a') + ".exe",
                                 std::string("bin\\\"") + name_ + "\""}) {
    SCOPED_TRACE(path.substr(0, 80));
    app_->launchExePath = path;
    EXPECT_EQ(Run(), kLaunchExeMissing);
    EXPECT_EQ(app_->GetStatus(), installed);
  }
  // The outside program never wrote a run line.
  EXPECT_FALSE(fs::exists(outside.string() + ".runs"));
}

TEST_F(Launch, TheFileListDecidesWhetherThePlatformLibraryIsThere) {
  struct Row {
    const char* list;
    bool present;  // ravo_api64.dll in the install folder
    AppLaunchErrorCode code;
  };
  // Without the "h" list the launch is allowed. With a list, it must name ravo_api64.dll and the
  // file must exist; CRLF and blank lines are tolerated, and an entry that climbs out does not
  // count.
  for (const Row row : {Row{nullptr, false, kLaunchOk}, Row{"ravo_api64.dll,12,abc\n", true, kLaunchOk},
                        Row{"ravo_api64.dll,12,abc\n", false, kLaunchSdkMissing},
                        Row{"game.exe,12\n", false, kLaunchSdkMissing},
                        Row{"game.exe,12,,x\n", false, kLaunchSdkMissing},
                        Row{"game.exe,12,abc\r\n\r\n\nravo_api64.dll,1,a\r\n", true, kLaunchOk},
                        Row{"ravo_api/../../ravo_api.dll,1,a\n", true, kLaunchSdkMissing}}) {
    SCOPED_TRACE(row.list ? row.list : "no list");
    fs::remove(install_ / "h");
    fs::remove(install_ / "ravo_api64.dll");
    if (row.list) std::ofstream(install_ / "h", std::ios::binary) << row.list;
    if (row.present) std::ofstream(install_ / "ravo_api64.dll") << "x";
    // HasRavoApiDll must agree with RunApp's verdict on every row.
    EXPECT_EQ(HasRavoApiDll(*app_), row.code == kLaunchOk);
    const AppLaunchErrorCode code = Run();
    EXPECT_EQ(code, row.code);
    if (code == kLaunchOk) WaitEnd();
  }
}

TEST_F(Launch, ASecondStartWhileTheGameRunsStartsNothing) {
  std::ofstream(Program().string() + ".hold");
  ASSERT_EQ(Run(), kLaunchOk);
  // The first promise is moved out, because the second RunApp must not touch it.
  auto first = std::move(ended_);
  // The game is up once it wrote its start line.
  for (int i = 0; i < 3000 && Read(Program().string() + ".runs").empty(); ++i) std::this_thread::sleep_for(10ms);
  bool called = false;
  // A second start while the game runs still returns kLaunchOk, but its callback must never fire
  // and the game writes only one line.
  EXPECT_EQ(RunApp(app_, 1, [&](std::uint64_t, bool, int) { called = true; }, bus_), kLaunchOk);
  fs::remove(Program().string() + ".hold");
  EXPECT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(called);
  const std::string runs = Read(Program().string() + ".runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1);
}

TEST_F(Launch, TheLauncherBatchRunsFirstOnlyInRegionTwo) {
  // The batch appends "batch" to the game's ".runs" file, so the file shows whether the batch ran
  // and whether it ran before the game.
  std::ofstream(install_ / "bin" / kLauncherBatchName) << "echo batch >> \"" << Program().string() << ".runs\"\n";
  for (int region : {1, 2}) {
    SCOPED_TRACE(region);
    fs::remove(Program().string() + ".runs");
    ASSERT_EQ(Run(region), kLaunchOk);
    EXPECT_TRUE(WaitEnd().started);
    const std::string expected = (install_ / "bin").string() + "\n";
    EXPECT_EQ(Read(Program().string() + ".runs"), region == 2 ? "batch\n" + expected : expected);
  }
}

TEST_F(Launch, AProgramThatCannotStartGivesTwentyOne) {
  // Replaces the program with bytes that cannot be executed, so the start itself fails.
  std::ofstream(Program(), std::ios::trunc) << "\x7f" "ELF not really";
  fs::permissions(Program(), fs::perms::owner_all);
  EXPECT_EQ(Run(), kLaunchStartFailed);
  const Ended end = WaitEnd();
  // The callback still fires, with started false, and the status returns to installed.
  EXPECT_FALSE(end.started);
  EXPECT_EQ(app_->GetStatus(), installed);
}

TEST_F(Launch, AWebGameGoesToTheUserInterface) {
  auto posted = std::make_shared<std::promise<std::uint64_t>>();
  bus::subscribe<kOpenWebGame>(bus_, [posted](unsigned long long id) { posted->set_value(id); }, "test");
  // A launch path of this form is not started as a program; instead kOpenWebGame is posted on the
  // bus with the app's id.
  app_->launchExePath = "webgame/index.html";
  EXPECT_EQ(RunApp(app_, 1, {}, bus_), kLaunchOk);
  auto f = posted->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), app_->appId);
}

}  // namespace
