// The client core program end to end: each test runs Ravo from a client
// folder of its own in a temporary home (HOME and the XDG folders), with a
// local API port chosen for the test and a ravo.json named by RAVO_CONFIG.

#include "foundation/deployment.h"
#include "foundation/folders.h"
#include "platform/key_store.h"
#include "platform/process.h"
#include "platform/scheme_handler.h"
#include "platform/tests/child_programs.h"
#include "platform/window_endpoint.h"
#include "tests/fake_ui/fake_ui.h"
#include "tests/support/client_home.h"
#include "tests/support/ravo_port.h"
#include "webapi/net_visit.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kWindowClass[] = "SornRavoUIMainFrame";
constexpr std::uint32_t WM_DESTROY = 0x0002, WM_CLOSE = 0x0010, WM_COMMAND = 0x0111;
constexpr std::uint32_t kPing = 0x87F2, kApiPort = 0x8823, kAltPort = 0x8824, kLanguage = 0x8BD5, kRegion = 0x8BE9;
// Bounds of the waits on another process; never reached when things work.
constexpr auto kProcessBound = 15s;
constexpr auto kPollStep = 20ms;

int FreePort() { return test_support::free_loopback_port(); }

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls a condition on another process, at most `bound`.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = kProcessBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

struct RavoRun {
  int pid = -1;
  std::shared_future<int> exit;
  std::vector<std::string> args;  // after the program
  std::size_t outputFrom = 0;     // where its output begins in ravo.out
  // The exit code, or nothing when the process has not ended within the bound.
  std::optional<int> WaitExit(std::chrono::milliseconds bound = kProcessBound) const {
    if (exit.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return exit.get();
  }
  bool Running() const { return exit.wait_for(0s) != std::future_status::ready; }
};

class RavoHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ravo-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    client_ = root_ / "client";
    fs::create_directories(client_ / "ui");
    port_ = FreePort();
    WriteConfig(1.0);
    test_support::point_home_into(root_);
    test_support::place_program(RAVO_PROGRAM, client_);
  }

  void TearDown() override {
    for (auto& run : runs_) {
      if (run.Running()) ::kill(run.pid, SIGKILL);
      run.WaitExit();
    }
    if (!HasFailure()) fs::remove_all(root_);
  }

  // `extra`: more deployment keys (",\"Key\":value..."), kept when a lost port race rewrites the file.
  void WriteConfig(double timeScale, std::optional<std::string> extra = std::nullopt) {
    timeScale_ = timeScale;
    if (extra) extraConfig_ = *extra;
    std::ofstream(root_ / "ravo.json") << R"({"LogToStderr":true,"LocalApiPort":)" << port_ << R"(,"TimeScale":)" << timeScale
                                       << extraConfig_ << "}";
  }

  // A program of the client folder that records its arguments and working folder.
  fs::path Recorder(const std::string& name) {
    const fs::path script = client_ / name;
    std::ofstream(script) << "#!/bin/sh\necho \"$*|$(pwd)\" >> \"" << (root_ / (name + ".record")).string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return root_ / (name + ".record");
  }

  RavoRun Start(std::vector<std::string> args = {}) {
    RavoRun run;
    run.args = args;
    run.outputFrom = Output().size();
    args.insert(args.begin(), (client_ / "Ravo").string());
    const int out = ::open((root_ / "ravo.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    platform::spawn_options options;
    options.stdout_fd = out;
    options.stderr_to_stdout = true;
    auto ended = std::make_shared<std::promise<int>>();
    run.exit = ended->get_future().share();
    auto r = platform::spawn(args, options);
    ::close(out);
    EXPECT_GT(r.pid, 0);
    run.pid = r.pid;
    platform::child_watcher::instance().watch(r.pid, [ended](bool, int code) { ended->set_value(code); });
    runs_.push_back(run);
    return run;
  }

  std::string Api(const std::string& route) { return NetVisit().get(ApiUrl(route), ""); }
  std::string ApiPost(const std::string& route, const std::string& body) { return NetVisit().post(ApiUrl(route), body); }
  std::string ApiUrl(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(port_) + route; }

  // Started and answering its local API. A run that lost its port to a
  // parallel test is started again on another port.
  bool WaitForApi(RavoRun& run) {
    test_support::port_race race([this] { return Output(); }, run.outputFrom);
    bool again = false;
    return test_support::start_on_free_port(
        port_, race,
        [&](int port) {
          if (std::exchange(again, true)) {
            port_ = port;
            WriteConfig(timeScale_);
            run = Start(run.args);
          }
          return Eventually([&] { return !run.Running() || race.lost() || !Api("/version").empty(); }) &&
                 run.Running() && !race.lost();
        },
        [&] {
          ::kill(run.pid, SIGKILL);
          run.WaitExit();
        });
  }

  std::optional<std::int64_t> Send(std::uint32_t message, std::uint64_t wparam = 0) {
    auto window = platform::find_window(kWindowClass);
    if (!window) return std::nullopt;
    return platform::send_message_timeout(*window, message, wparam, 0, 5s);
  }

  void Register(const testing_fakes::fake_ui& ui) {
    ApiPost("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui.port()) + "}");
  }

  std::string Output() const { return ReadFile(root_ / "ravo.out"); }
  fs::path SettingFile() const { return root_ / "home/data/Ravo/userdata/setting.json"; }

  fs::path root_, client_;
  int port_ = 0;
  double timeScale_ = 1.0;
  std::string extraConfig_;
  std::vector<RavoRun> runs_;
};

TEST_F(RavoHome, StartsUpRegistersItselfAndTakesASecondInstancesLink) {
  const auto registrar = Recorder("SRRegister");
  auto ravo = Start();
  ASSERT_TRUE(WaitForApi(ravo)) << Output();

  // The program path in the key store, and the scheme registrar started
  // because "pelmo" does not point at this program.
  platform::key_store store(root_ / "home/config/Ravo/registry.db");
  EXPECT_EQ(store.get("HKEY_CURRENT_USER", "SOFTWARE\\Ravo\\Ravo", "Path"), fs::canonical(client_ / "Ravo").string());
  EXPECT_TRUE(Eventually([&] { return fs::exists(registrar); }));
  EXPECT_TRUE(fs::exists(SettingFile()));
  EXPECT_EQ(Api("/version"), std::string(RAVO_VERSION) + "\n");

  testing_fakes::fake_ui ui;
  Register(ui);
  auto second = Start({"pelmo://runapp?id=42"});
  EXPECT_EQ(second.WaitExit(), 0);
  ASSERT_TRUE(ui.wait_for(1)) << Output();
  EXPECT_EQ(ui.pushes()[0].route, "/cmdline");
  EXPECT_NE(ui.pushes()[0].body.find("\"cmd\":21"), std::string::npos) << ui.pushes()[0].body;

  // A forwarded option works the same way.
  EXPECT_EQ(Start({"--runapp", "123"}).WaitExit(), 0);
  ASSERT_TRUE(ui.wait_for(2));
  EXPECT_EQ(ui.pushes()[1].route, "/cmdline");

  EXPECT_TRUE(ravo.Running());
  ::kill(ravo.pid, SIGTERM);
  EXPECT_EQ(ravo.WaitExit(), 0);
}

TEST_F(RavoHome, NoRegistrarWhenTheSchemeAlreadyStartsThisProgram) {
  Recorder("SRRegister");
  {
    platform::key_store store(root_ / "home/config/Ravo/registry.db");
    store.set("HKEY_CLASSES_ROOT", "pelmo", "", "URL:pelmo Protocol");
    store.set("HKEY_CLASSES_ROOT", "pelmo\\Shell\\Open\\Command", "",
              fs::canonical(client_ / "Ravo").string() + " %1");
  }
  ASSERT_TRUE(platform::scheme_handler::register_program("pelmo", fs::canonical(client_ / "Ravo").string()).ok());
  auto ravo = Start();
  ASSERT_TRUE(WaitForApi(ravo)) << Output();
  // Start-up starts the registrar before the local API listens, and says so.
  EXPECT_EQ(Output().find("SRRegister"), std::string::npos) << Output();
  ::kill(ravo.pid, SIGTERM);
  EXPECT_EQ(ravo.WaitExit(), 0);
}

TEST_F(RavoHome, HiddenWindowAnswersItsMessages) {
  std::ofstream(client_ / "KR.en.rl");  // region and language of a first start
  auto ravo = Start();
  ASSERT_TRUE(WaitForApi(ravo)) << Output();

  struct Case {
    std::uint32_t message;
    std::uint64_t wparam;
    std::int64_t answer;
  };
  const std::vector<Case> cases = {
      {kPing, 0, 1},    {kApiPort, 0, port_}, {kAltPort, 0, 5223},
      {kLanguage, 0, 2}, {kRegion, 0, 5},      {WM_COMMAND, 104, 0},  // "about": nothing happens
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.message, c.wparam), c.answer) << std::hex << c.message;
  EXPECT_TRUE(ravo.Running());
  EXPECT_NE(ReadFile(SettingFile()).find("\"en\""), std::string::npos);
  ::kill(ravo.pid, SIGTERM);
  EXPECT_EQ(ravo.WaitExit(), 0);
}

TEST_F(RavoHome, EveryWayOfQuittingEndsWithCodeZeroAndANewStartWorksAtOnce) {
  const auto restarter = Recorder("Tavel");
  const std::vector<std::pair<const char*, std::function<void(const RavoRun&)>>> ways = {
      {"SIGTERM", [](const RavoRun& r) { ::kill(r.pid, SIGTERM); }},
      {"SIGINT", [](const RavoRun& r) { ::kill(r.pid, SIGINT); }},
      {"SIGHUP", [](const RavoRun& r) { ::kill(r.pid, SIGHUP); }},  // a closed terminal, a logout
      {"WM_CLOSE", [this](const RavoRun&) { Send(WM_CLOSE); }},
      {"WM_DESTROY", [this](const RavoRun&) { Send(WM_DESTROY); }},
      {"WM_COMMAND 105", [this](const RavoRun&) { Send(WM_COMMAND, 105); }},
      {"/dellistener", [this](const RavoRun&) { ApiPost("/dellistener", R"({"listener":"http://127.0.0.1:1"})"); }},
      {"/switchuser", [this](const RavoRun&) { Api("/switchuser"); }},
      {"/clearsettings", [this](const RavoRun&) { ApiPost("/clearsettings", "{}"); }},
  };
  for (const auto& [name, quit] : ways) {
    auto ravo = Start();
    ASSERT_TRUE(WaitForApi(ravo)) << name << "\n" << Output();
    quit(ravo);
    EXPECT_EQ(ravo.WaitExit(), 0) << name << "\n" << Output().substr(ravo.outputFrom);
  }
  // The two restarts started the restart program from the client folder, with the token.
  const auto lines = [&] {
    const std::string text = ReadFile(restarter);
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(Eventually([&] { return lines() == 2; })) << ReadFile(restarter);
  const std::string record = ReadFile(restarter);
  EXPECT_NE(record.find("|" + fs::canonical(client_).string()), std::string::npos) << record;
  EXPECT_EQ(record.find(' '), std::string::npos) << "one argument, the token: " << record;
  EXPECT_NE(ReadFile(SettingFile()).find("\"isAutoLogin\": false"), std::string::npos);
}

TEST_F(RavoHome, WatchdogQuitsWhenTheListenerStopsAnswering) {
  WriteConfig(0.01);  // checks every 0.6 s
  auto ravo = Start();
  ASSERT_TRUE(WaitForApi(ravo)) << Output();
  {
    testing_fakes::fake_ui ui;
    Register(ui);
    // Alive over more checks than it takes to quit without an answer.
    ASSERT_TRUE(Eventually([&] { return ui.keepalives() >= 5 || !ravo.Running(); }));
    EXPECT_TRUE(ravo.Running()) << Output();
  }
  EXPECT_EQ(ravo.WaitExit(), 0);
  EXPECT_NE(Output().find("the user interface is gone"), std::string::npos);
}

TEST_F(RavoHome, WithoutUserInterfaceTheWatchdogEndsTheClientCore) {
  WriteConfig(0.01);
  auto ravo = Start();
  EXPECT_EQ(ravo.WaitExit(), 0);
  EXPECT_NE(Output().find("the user interface is gone"), std::string::npos);
}

TEST_F(RavoHome, StartsTheUserInterfaceProgramWhichHearsForwardedLinks) {
  fs::copy_file(RAVO_UI_STANDIN, client_ / "ui/RavoLauncher");
  auto ravo = Start();
  ASSERT_TRUE(WaitForApi(ravo)) << Output();
  ASSERT_TRUE(Eventually([&] { return Output().find("ui stand-in: listener http://127.0.0.1:") != std::string::npos; }))
      << Output();
  EXPECT_EQ(Start({"pelmo://runapp/?id=42"}).WaitExit(), 0);
  EXPECT_TRUE(Eventually([&] { return Output().find("ui stand-in: event /cmdline {") != std::string::npos; })) << Output();
  ::kill(ravo.pid, SIGTERM);
  EXPECT_EQ(ravo.WaitExit(), 0);
}

// The inodes of the TCP sockets listening on the port (IPv4 and IPv6).
std::set<std::string> ListeningSockets(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The descriptors a process holds: number -> what it points at.
std::map<int, std::string> Descriptors(int pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  return out;
}

bool HoldsOneOf(int pid, const std::set<std::string>& inodes) {
  for (const auto& [fd, target] : Descriptors(pid))
    for (const auto& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  return false;
}

// The user-interface program outlives a killed client core. It holds nothing
// of the core's but its standard streams, so the next start binds the
// BitTorrent port again (the kit's sockets are not close-on-exec).
TEST_F(RavoHome, TheUserInterfaceProgramHoldsNoneOfOurPortsAndARestartBindsThem) {
  const fs::path pids = root_ / "ui.pids";
  std::ofstream(client_ / "ui/RavoLauncher") << "#!/bin/sh\necho $$ >> \"" << pids.string() << "\"\nexec sleep 300\n";
  fs::permissions(client_ / "ui/RavoLauncher", fs::perms::owner_all);
  const int btPort = FreePort();
  WriteConfig(1.0, R"(,"BtListenInterface":"127.0.0.1","BtListenPort":)" + std::to_string(btPort));
  const auto uiPrograms = [&] {
    std::vector<int> out;
    std::ifstream in(pids);
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  };
  struct EndPrograms {
    std::function<std::vector<int>()> list;
    ~EndPrograms() {
      for (int pid : list()) ::kill(pid, SIGKILL);
    }
  } end{uiPrograms};

  auto first = Start();
  ASSERT_TRUE(WaitForApi(first)) << Output();
  ASSERT_TRUE(Eventually([&] { return HoldsOneOf(first.pid, ListeningSockets(btPort)); })) << Output();
  // Once it runs sleep, the program holds its three standard streams and nothing more.
  ASSERT_TRUE(Eventually([&] {
    return uiPrograms().size() == 1 && ReadFile("/proc/" + std::to_string(uiPrograms()[0]) + "/cmdline").rfind("sleep", 0) == 0;
  })) << Output();
  const int ui = uiPrograms()[0];
  const auto held = Descriptors(ui);
  std::vector<int> numbers;
  for (const auto& [fd, target] : held) numbers.push_back(fd);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << ::testing::PrintToString(held);

  ::kill(first.pid, SIGKILL);
  ASSERT_TRUE(first.WaitExit());
  ASSERT_EQ(::kill(ui, 0), 0) << "the user-interface program lives on";
  auto second = Start();
  ASSERT_TRUE(WaitForApi(second)) << Output();
  EXPECT_TRUE(Eventually([&] { return HoldsOneOf(second.pid, ListeningSockets(btPort)); })) << Output();
  EXPECT_FALSE(HoldsOneOf(ui, ListeningSockets(btPort)));
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(second.WaitExit(), 0);
}

TEST_F(RavoHome, SettingsChangedThroughTheApiSurviveARestart) {
  auto ravo = Start();
  ASSERT_TRUE(WaitForApi(ravo)) << Output();
  const std::string changed = ApiPost("/settings", R"({"window":{"width":1280,"height":720}})");
  EXPECT_NE(changed.find("1280"), std::string::npos) << changed;
  EXPECT_NE(ReadFile(SettingFile()).find("1280"), std::string::npos);
  ::kill(ravo.pid, SIGTERM);
  ASSERT_EQ(ravo.WaitExit(), 0);

  auto again = Start();
  ASSERT_TRUE(WaitForApi(again)) << Output();
  EXPECT_NE(Api("/settings").find("1280"), std::string::npos);
  // Routes whose components are not part of the client core yet answer
  // without taking the process down.
  ApiPost("/runapp", R"({"id":100042})");
  EXPECT_EQ(Send(kPing), 1);
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(again.WaitExit(), 0);
}

// Where the settings have no value of their own (here the screenshot folder,
// given back to the default), the reply names what setting.json names now,
// also when another program wrote it behind the client's back.
TEST_F(RavoHome, SettingsFollowTheFileAnotherProgramWrites) {
  auto ravo = Start();
  ASSERT_TRUE(WaitForApi(ravo)) << Output();
  const std::string library = (root_ / "home/RavoLibrary/").string();
  EXPECT_NE(ApiPost("/settings", R"({"inApp":{"screenshotpath":""}})").find(library + "RavoScreenShot/"),
            std::string::npos);
  const fs::path other = root_ / "other";
  for (const fs::path& named : {other, fs::path(library)}) {
    std::ofstream(SettingFile(), std::ios::trunc) << R"({"download":{"downloadPath":[")" << named.string() << R"("]}})";
    const std::string shots = Trel::with_backslash(named.string()) + "RavoScreenShot/";
    EXPECT_NE(Api("/settings").find("\"screenshotpath\": \"" + shots + "\""), std::string::npos) << Api("/settings");
    EXPECT_TRUE(fs::is_directory(shots)) << shots;
  }
  ::kill(ravo.pid, SIGTERM);
  EXPECT_EQ(ravo.WaitExit(), 0);
}

TEST_F(RavoHome, AKillDuringSavesLeavesAWholeSettingsFile) {
  auto ravo = Start();
  ASSERT_TRUE(WaitForApi(ravo)) << Output();
  std::atomic<int> saves{0};
  std::thread writer([&] {
    for (int width = 1000; ravo.Running() && width < 100000; ++width) {
      ApiPost("/settings", R"({"window":{"width":)" + std::to_string(width) + "}}");
      ++saves;
    }
  });
  ASSERT_TRUE(Eventually([&] { return saves >= 20; }));
  ::kill(ravo.pid, SIGKILL);
  writer.join();
  ravo.WaitExit();

  const std::string file = ReadFile(SettingFile());
  EXPECT_NE(file.find("\"startupType\""), std::string::npos) << file;
  EXPECT_EQ(file.substr(file.find_last_not_of(" \n")), "}") << file;
  auto again = Start();
  ASSERT_TRUE(WaitForApi(again)) << Output();
  EXPECT_NE(Api("/settings").find("\"width\": 1"), std::string::npos);
}

TEST_F(RavoHome, UpdateOptionSetsTheUpdateBehaviour) {
  struct Case {
    std::vector<std::string> args;
    const char* behavior;  // in setting.json afterwards
  };
  const std::vector<Case> cases = {
      {{"--update", "2"}, "\"behavior\": 2"},
      {{}, "\"behavior\": 2"},                  // no option: left alone
      {{"--nosuchoption"}, "\"behavior\": 2"},  // a rejected line does not reset it
      {{"--update", "7"}, "\"behavior\": 0"},   // out of range: 0
  };
  for (const auto& c : cases) {
    auto ravo = Start(c.args);
    ASSERT_TRUE(WaitForApi(ravo)) << Output();
    EXPECT_NE(ReadFile(SettingFile()).find(c.behavior), std::string::npos) << c.behavior << ReadFile(SettingFile());
    ::kill(ravo.pid, SIGTERM);
    EXPECT_EQ(ravo.WaitExit(), 0);
  }
}

TEST_F(RavoHome, MakeSettingWritesTheSettingsAndEnds) {
  const auto registrar = Recorder("SRRegister");
  auto ravo = Start({"--makesetting"});
  EXPECT_EQ(ravo.WaitExit(), 0);
  EXPECT_TRUE(fs::exists(SettingFile()));
  EXPECT_FALSE(platform::find_window(kWindowClass));
  EXPECT_FALSE(fs::exists(registrar));
}

}  // namespace
