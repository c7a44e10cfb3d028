// The client update end to end: Ravo, the Updater and RODivizod run from a
// client folder in a temporary home against the fake platform (the version
// query over HTTPS, the package over HTTP). The new version's package holds
// Ravo_next, the client core stamped with a later version.

#include "foundation/log.h"
#include "platform/process.h"
#include "platform/tests/child_programs.h"
#include "platform/window_endpoint.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_ui/fake_ui.h"
#include "tests/support/ravo_port.h"
#include "tools/client_installer/tests/zip_fixture.h"
#include "webapi/cipher.h"
#include "webapi/net_visit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// kOld is the version the linked client programs answer on /version and kNew the one stamped in
// Ravo_next and named in every offer; Answers compares replies against these followed by a
// newline.
constexpr char kOld[] = "1.0.0.0";
constexpr char kNew[] = "1.0.0.1";
// Default bound for Eventually, WaitExit and the fake servers' request waits, so a failing wait
// costs at most a minute.
constexpr auto kBound = 60s;  // never reached when things work

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks the condition, then sleeps 50 ms between further checks; it gives up only when the
// condition is still false after the bound has passed, so a condition that holds at once returns
// true without sleeping.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = kBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The version server runs with https set and the package server without it, each serving from its
// own folder under the temporary root.
fake::Options Server(bool https, const fs::path& folder) {
  fake::Options o;
  o.https = https;
  o.folder = folder;
  return o;
}

// Each test gets a temporary home holding a client folder with the three programs, a config
// pointing at the fake version server, and a record of every started child's exit code.
class ClientUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("RAVO_CONFIG");
    Trel::log::set_stderr(false);  // this process's polling of a core that is not up yet
    ::unsetenv("DISPLAY");
    // Beside lists apps/ and expects to find only this folder there, so nothing else may be
    // created beside it.
    client_ = home_.root() / "apps/ravo client";
    fs::create_directories(client_);
    // RAVO_BIN must end with a separator, since the program name is appended to it directly.
    for (const char* program : {"Ravo", "Updater", "RODivizod"}) Link(RAVO_BIN + std::string(program), client_ / program);
    // The port is picked before WriteConfig because the config carries it.
    port_ = test_support::free_loopback_port();
    WriteConfig(1.0);
  }
  void TearDown() override {
    // Every program started from this test's folders, also those started by others.
    for (const auto& p : platform::list_processes()) {
      std::error_code ec;
      const auto exe = fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec).string();
      if (exe.rfind(home_.root().string(), 0) == 0) ::kill(p.pid, SIGKILL);
    }
  }

  // Any link error, such as the two paths lying on different file systems, falls back to a copy;
  // copy_file throws if the target already exists.
  static void Link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }
  // config_ keeps the exact text so tests can show an update left ravo.json untouched, and scale_
  // keeps the scale so StartServing can rewrite the file for a new port. std::to_string prints six
  // decimals, so 0.1 is written as 0.100000.
  void WriteConfig(double scale) {
    scale_ = scale;
    config_ = R"({"LogToStderr":true,"LocalApiPort":)" + std::to_string(port_) + R"(,"TimeScale":)" + std::to_string(scale) +
              R"(,"InfoServiceUrl":")" + info_.base_url() + R"(","CaBundle":")" + info_.ca_file().string() + "\"}";
    std::ofstream(client_ / "ravo.json", std::ios::trunc) << config_;
  }
  // The settings go under the fake home's data folder; skip is written as a JSON string, behavior
  // as a number.
  void WriteSettings(int behavior, const std::string& skip) {
    const fs::path file = home_.home() / ".local/share/Ravo/userdata/setting.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"international":{"language":"en","region":"CN"},"update":{"behavior":)" << behavior
                        << R"(,"skip":")" << skip << "\"}}";
  }

  // The package of the new version: the client core with the later stamp.
  std::string MakePackage() {
    // The staging folder gets Ravo_next under the name Ravo plus the current Updater and
    // RODivizod. zip runs inside that folder, so the entries carry no folder prefix.
    const fs::path src = home_.root() / "pkgsrc";
    fs::create_directories(src);
    fs::copy_file(RAVO_BIN + std::string("Ravo_next"), src / "Ravo", fs::copy_options::overwrite_existing);
    for (const char* program : {"Updater", "RODivizod"})
      fs::copy_file(RAVO_BIN + std::string(program), src / program, fs::copy_options::overwrite_existing);
    fs::create_directories(files_.files_folder());
    platform::spawn_options in_src;
    in_src.working_folder = src;
    in_src.search_path = true;
    const auto zip = (files_.files_folder() / "pkg.zip").string();
    // zip -r adds to an archive that already exists, so the old one is removed to leave exactly
    // these entries.
    fs::remove(zip);
    auto r = test_support::run_program({"zip", "-q", "-r", zip, "."}, in_src);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return ReadFile(zip);
  }
  // Both version queries answer this release; "checksum" defaults to the package's MD5.
  void Offer(int type, const std::string& checksum = {}) {
    // Offer hashes whatever pkg.zip is on disk when it is called, so a package rewritten before
    // the call still matches its digest; a checksum that is given is sent as is.
    const std::string md5 = checksum.empty() ? Md5HexOfFile((files_.files_folder() / "pkg.zip").string()) : checksum;
    // The same URL and checksum go under both mainland and internation, so the client finds the
    // package whichever of the two it reads; incremental stays empty.
    const std::string reply = R"({"resultCode":1,"result":{"version":")" + std::string(kNew) +
                              R"(","version_type":)" + std::to_string(type) +
                              R"(,"whatisnew":"fixes & more","incremental":{"downloadURL":"","checksum":""},)"
                              R"("mainland":{"downloadURL":")" + files_.base_url() + R"(/pkg.zip","checksum":")" +
                              md5 + R"("},"internation":{"downloadURL":")" + files_.base_url() +
                              R"(/pkg.zip","checksum":")" + md5 + "\"}}}";
    // The same reply is given for GET and POST, since the core queries with GET and the Updater
    // with POST.
    info_.on("GET", "/data.ashx", fake::Reply::json(reply));
    info_.on("POST", "/data.ashx", fake::Reply::json(reply));
  }

  // The program path becomes argv[0]. Every child appends to one programs.out (O_APPEND, so output
  // from different children interleaves without overwriting), and this process closes its
  // descriptor once spawn returns.
  int Start(const fs::path& program, std::vector<std::string> args = {}) {
    args.insert(args.begin(), program.string());
    platform::spawn_options options;
    const int out = ::open((home_.root() / "programs.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    options.stdout_fd = out;
    options.stderr_to_stdout = true;
    auto r = platform::spawn(args, options);
    ::close(out);
    // The promise sits behind a shared_ptr so it outlives this call for the watcher's callback.
    // The shared future lets WaitExit read the code any number of times, before or after the exit.
    auto ended = std::make_shared<std::promise<int>>();
    exits_[r.pid] = ended->get_future().share();
    platform::child_watcher::instance().watch(r.pid, [ended](bool, int code) { ended->set_value(code); });
    return r.pid;
  }
  // The client core started and answering on a port of its own (another
  // port when a parallel test took the chosen one first).
  int StartServing(const std::vector<std::string>& args = {}) {
    int pid = -1;
    test_support::port_race race([this] { return Output(); });
    bool again = false;
    const bool up = test_support::start_on_free_port(
        port_, race,
        [&](int port) {
          // exchange returns false only on the first attempt, so only retries move to the new port
          // and rewrite ravo.json with the kept scale.
          if (std::exchange(again, true)) {
            port_ = port;
            WriteConfig(scale_);
          }
          pid = Start(client_ / "Ravo", args);
          // A zero bound only looks at the exit future without waiting; Start has already
          // registered this pid.
          const auto ended = [&] { return WaitExit(pid, 0ms).has_value(); };
          // The wait stops at the first of three events, and the attempt counts as a success only
          // if the core is still running and the port was not lost, so an early exit also counts
          // as a failed attempt.
          return Eventually([&] { return ended() || race.lost() || !Api("/version").empty(); }) && !ended() &&
                 !race.lost();
        },
        [&] {
          ::kill(pid, SIGKILL);
          WaitExit(pid);
        });
    EXPECT_TRUE(up) << Output();
    return pid;
  }
  // Returns nullopt when the child has not ended within the bound.
  std::optional<int> WaitExit(int pid, std::chrono::milliseconds bound = kBound) {
    if (exits_[pid].wait_for(bound) != std::future_status::ready) return std::nullopt;
    return exits_[pid].get();
  }
  // Sends a GET to the running core's local API on port_; callers treat an empty reply as a core
  // that is not up yet.
  std::string Api(const std::string& route) {
    return NetVisit().get("http://127.0.0.1:" + std::to_string(port_) + route, "");
  }
  // Polls for up to kBound because after an update the new core comes up some time after the old
  // one has exited.
  bool Answers(const std::string& version) {
    return Eventually([&] { return Api("/version") == version + "\n"; });
  }
  // Ends the running client core through its window, as a user would.
  void CloseClient() {
    // Sends a close message with a 5 s time-out, then waits for the window to go; the wait's
    // result is ignored, and callers check the exit code with WaitExit instead.
    if (auto w = platform::find_window("SornRavoUIMainFrame")) platform::send_message_timeout(*w, platform::kWmClose, 0, 0, 5s);
    Eventually([&] { return !platform::find_window("SornRavoUIMainFrame"); });
  }
  // Names of everything in apps/; after an update it must hold only "ravo client", with nothing
  // the update left beside it.
  std::vector<std::string> Beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(client_.parent_path())) names.push_back(e.path().filename().string());
    return names;
  }
  // All child output so far, added to failure messages.
  std::string Output() { return ReadFile(home_.root() / "programs.out"); }

  // home_ is declared before both servers because their folders lie under home_.root() and members
  // are built in declaration order.
  test_support::temp_home home_;
  fake::FakePlatform info_{Server(true, home_.root() / "info")};
  fake::FakePlatform files_{Server(false, home_.root() / "files")};
  fs::path client_;
  int port_ = 0;
  double scale_ = 1.0;
  std::string config_;
  // Maps a pid to its exit code future, filled in by Start.
  std::map<int, std::shared_future<int>> exits_;
};

// With version_type 1 the old core ends by itself with code 0, and the Updater must finish the
// download and bring up the new core.
TEST_F(ClientUpdate, ForcedUpdateRunsTheUpdaterWhichResumesTheDownloadAndInstalls) {
  const std::string package = MakePackage();
  Offer(1);
  // The first transfer breaks off halfway; the Updater continues it.
  files_.on("GET", "/pkg.zip",
            std::vector<fake::Reply>{fake::Reply::cut(package), fake::Reply::text(package, 200, "application/zip")});
  const int ravo = Start(client_ / "Ravo");
  EXPECT_EQ(WaitExit(ravo), 0) << Output();
  // A core answering kNew shows the new binary was started after the old one ended.
  ASSERT_TRUE(Answers(kNew)) << Output();

  // The core asked by GET, the Updater by POST.
  auto queries = info_.requests();
  // Only the first two queries are checked: the core's query and then the Updater's.
  ASSERT_GE(queries.size(), 2u);
  EXPECT_EQ(queries[0].method, "GET");
  EXPECT_EQ(queries[0].query, R"(JsonData={"Code":"10030"})");
  EXPECT_EQ(queries[1].method, "POST");
  EXPECT_EQ(queries[1].body, R"(JsonData={"Code":"10030"})");
  auto downloads = files_.requests();
  // The second request must resume where the cut reply stopped. For a 1000-byte package the first
  // transfer delivers 500 bytes, and the second asks for "bytes=500-".
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_FALSE(downloads[0].has_header("range"));
  EXPECT_EQ(downloads[1].header("range"), "bytes=" + std::to_string(package.size() / 2) + "-");

  // The update must leave the config byte for byte, leave nothing beside the client folder, and
  // replace Ravo with exactly Ravo_next.
  EXPECT_EQ(ReadFile(client_ / "ravo.json"), config_);
  EXPECT_EQ(Beside(), std::vector<std::string>{"ravo client"});
  EXPECT_EQ(ReadFile(client_ / "Ravo"), ReadFile(RAVO_BIN + std::string("Ravo_next")));
}

// With version_type 0 the core keeps running, downloads in the background, pushes
// /clientUpdateReady to the registered listener, and installs only when /updateclient is called.
TEST_F(ClientUpdate, OfferedUpdateIsDownloadedPushedAndInstalledOnRequest) {
  MakePackage();
  Offer(0);
  WriteConfig(0.1);  // the first check after 6 s instead of 60 s
  testing_fakes::fake_ui ui;
  const int ravo = StartServing();
  // Registers the fake UI's port as the listener, so the core's pushes reach it.
  NetVisit().post("http://127.0.0.1:" + std::to_string(port_) + "/listener",
                  R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui.port()) + "}");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : ui.pushes())
      if (p.route == "/clientUpdateReady") return true;
    return false;
  })) << Output();
  for (const auto& p : ui.pushes()) {
    if (p.route == "/clientUpdateReady") {
      // whatIsNew comes form-encoded, so "fixes & more" arrives as "fixes+%26+more".
      EXPECT_EQ(p.body, R"({"version":"1.0.0.1","whatIsNew":"fixes+%26+more","isUpdateReady":true})");
    }
  }
  // The request starts the install; the old core then exits with 0 and the new one must answer.
  Api("/updateclient");
  EXPECT_EQ(WaitExit(ravo), 0) << Output();
  ASSERT_TRUE(Answers(kNew)) << Output();
  EXPECT_EQ(ReadFile(client_ / "ravo.json"), config_);
}

TEST_F(ClientUpdate, ADownloadThatFailsItsDigestIsNeitherOfferedNorTriedAgain) {
  MakePackage();
  Offer(0, "00000000000000000000000000000000");
  // The first check after 6 s, a pass every 100 ms: a retry would come at once.
  // (Smaller scales shorten the transfers' time-outs below what a loaded machine keeps.)
  WriteConfig(0.1);
  testing_fakes::fake_ui ui;
  const int ravo = StartServing();
  NetVisit().post("http://127.0.0.1:" + std::to_string(port_) + "/listener",
                  R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui.port()) + "}");
  // After the one download, 2 s covers about twenty 100 ms passes, any of which would show a retry
  // as a second request.
  ASSERT_TRUE(files_.wait_for_requests(1, kBound)) << Output();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(files_.request_count(), 1u);
  for (const auto& p : ui.pushes()) EXPECT_NE(p.route, "/clientUpdateReady");
  // The package that failed is gone.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(home_.home() / ".local/share/Ravo/cache/update/1001/pkg.zip"); }));
  CloseClient();
  EXPECT_EQ(WaitExit(ravo), 0);
}

TEST_F(ClientUpdate, NothingIsOfferedWhenTheSettingsSaySo) {
  MakePackage();
  Offer(1);
  // A scale of 0.02 brings the first check down from 60 s to 1.2 s.
  WriteConfig(0.02);
  struct Case {
    int behavior;
    const char* skip;
  } cases[] = {{1, ""}, {3, kNew}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior);
    WriteSettings(c.behavior, c.skip);
    // Recorded queries are cleared for each case, so the count of two belongs to this start only.
    info_.clear_requests();
    const int ravo = Start(client_ / "Ravo");
    // Start-up's query and the update thread's first one, then some time for a download that must not come.
    ASSERT_TRUE(Eventually([&] { return info_.request_count() >= 2; })) << Output();
    std::this_thread::sleep_for(500ms);
    // The offer is forced, yet under these settings the core stays at the old version and never
    // asks for the package.
    EXPECT_EQ(Api("/version"), std::string(kOld) + "\n");
    EXPECT_EQ(files_.request_count(), 0u);
    CloseClient();
    EXPECT_EQ(WaitExit(ravo), 0);
  }
}

TEST_F(ClientUpdate, NoQueryWithTheMarkerFileOrTheOption) {
  MakePackage();
  Offer(1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool marker;
  } cases[] = {{"\"u\" in the client folder", {}, true}, {"--skipupdate", {"--skipupdate"}, false}, {"-su", {"-su"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.marker) std::ofstream(client_ / "u") << "";
    // StartServing waits until the core answers, so by then any start-up query would already have
    // reached the server.
    const int ravo = StartServing(c.args);
    CloseClient();
    EXPECT_EQ(WaitExit(ravo), 0);
    // Queries are never cleared here, so the count must stay zero across all three cases.
    EXPECT_EQ(info_.request_count(), 0u);
    // The marker is removed so the following cases test only their option.
    fs::remove(client_ / "u");
  }
}

TEST_F(ClientUpdate, APackageDownloadedEarlierIsInstalledAtStartUp) {
  const std::string package = MakePackage();
  Offer(0);
  // The package is put where a finished download would be cached, before the core starts.
  const fs::path pending = home_.home() / ".local/share/Ravo/cache/update/1001/pkg.zip";
  fs::create_directories(pending.parent_path());
  std::ofstream(pending, std::ios::binary) << package;
  const int ravo = Start(client_ / "Ravo");
  EXPECT_EQ(WaitExit(ravo), 0) << Output();
  ASSERT_TRUE(Answers(kNew)) << Output();
  // No download is made: the cached package alone brings the new version.
  EXPECT_EQ(files_.request_count(), 0u);
}

TEST_F(ClientUpdate, WhenNoInstallerCanStartTheClientStaysUp) {
  MakePackage();
  // A forced update, but no Updater beside the client core.
  Offer(1);
  // Without the Updater even a forced update cannot start, and the core must keep serving the old
  // version.
  fs::remove(client_ / "Updater");
  int ravo = StartServing();
  ASSERT_TRUE(Answers(kOld)) << Output();
  CloseClient();
  EXPECT_EQ(WaitExit(ravo), 0);

  // A Windows package downloaded earlier matches its digest but cannot be installed here.
  const std::string exe = "MZ windows installer";
  std::ofstream(files_.files_folder() / "pkg.exe") << exe;
  // The reply names only mainland, with version_type 0 and the MD5 of the cached bytes, so the
  // cached pkg.exe matches its digest.
  const std::string reply = R"({"resultCode":1,"result":{"version":"1.0.0.1","version_type":0,"whatisnew":"",)"
                            R"("incremental":{"downloadURL":"","checksum":""},"mainland":{"downloadURL":")" +
                            files_.base_url() + R"(/pkg.exe","checksum":")" + Md5HexOfString(exe) + "\"}}}";
  info_.on("GET", "/data.ashx", fake::Reply::json(reply));
  const fs::path pending = home_.home() / ".local/share/Ravo/cache/update/1001/pkg.exe";
  fs::create_directories(pending.parent_path());
  std::ofstream(pending) << exe;
  // The core starts again with that package pending and must still answer the old version.
  ravo = StartServing();
  ASSERT_TRUE(Answers(kOld)) << Output();
  CloseClient();
  EXPECT_EQ(WaitExit(ravo), 0);
}

TEST_F(ClientUpdate, TerminatingTheUpdaterIsTheCloseQuestionAnsweredYes) {
  MakePackage();
  Offer(1);
  // The download stalls, so each signal reaches the Updater in the middle of the transfer.
  files_.on("GET", "/pkg.zip", fake::Reply::stall());
  // A hang-up (the terminal closed) is a termination too.
  for (int signal : {SIGTERM, SIGHUP}) {
    // Counting from the current total lets each round wait for its own new request.
    const std::size_t before = files_.request_count();
    // The argument is the client folder with a trailing slash.
    const int updater = Start(client_ / "Updater", {client_.string() + "/"});
    ASSERT_TRUE(files_.wait_for_requests(before + 1, kBound)) << Output();
    ::kill(updater, signal);
    // Without a terminal nobody can say No: the Updater ends and starts nothing.
    EXPECT_EQ(WaitExit(updater), 0) << strsignal(signal) << "\n" << Output();
    // Lets the stalled reply end so the server is free for the next round, then allows half a
    // second for any client the Updater might have started.
    files_.release_stalled();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(platform::find_window("SornRavoUIMainFrame")) << strsignal(signal);
  }
}

TEST_F(ClientUpdate, RefusedPackagesLeaveTheOldClientRunning) {
  const std::string good = MakePackage();
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"wrong MD5", [&] { Offer(1, "00000000000000000000000000000000"); }},
      {"truncated package",
       [&] {
         // Offer hashes this truncated file, so the digest matches and the refusal has to come
         // from the broken archive itself.
         std::ofstream(files_.files_folder() / "pkg.zip", std::ios::binary | std::ios::trunc)
             << good.substr(0, good.size() / 2);
         Offer(1);
       }},
      {"entry climbing out",
       [&] {
         fs::remove(files_.files_folder() / "pkg.zip");
         // The climbing entry is looked for at both spots checked below, the temporary root and
         // apps/.
         test_zip::write(files_.files_folder() / "pkg.zip", {test_zip::program("Ravo"), {"../../escaped", "x"}});
         Offer(1);
       }},
      {"absolute entry",
       [&] {
         fs::remove(files_.files_folder() / "pkg.zip");
         test_zip::write(files_.files_folder() / "pkg.zip",
                         {test_zip::program("Ravo"), {(home_.root() / "escaped").string(), "x"}});
         Offer(1);
       }},
      {"no client core inside",
       [&] {
         fs::remove(files_.files_folder() / "pkg.zip");
         // An archive that holds only the Updater.
         test_zip::write(files_.files_folder() / "pkg.zip", {test_zip::program("Updater")});
         Offer(1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces what the server offers; the forced offer then makes the core exit and
    // hand over to the Updater.
    c.arrange();
    const int ravo = Start(client_ / "Ravo");
    EXPECT_EQ(WaitExit(ravo), 0) << Output();
    // The old client comes back with "-su" and keeps running.
    ASSERT_TRUE(Answers(kOld)) << Output();
    EXPECT_EQ(ReadFile(client_ / "ravo.json"), config_);
    EXPECT_EQ(Beside(), std::vector<std::string>{"ravo client"});
    EXPECT_FALSE(fs::exists(home_.root() / "escaped"));
    EXPECT_FALSE(fs::exists(home_.root() / "apps/escaped"));
    // The old client is closed before the next case starts its own.
    CloseClient();
  }
}

TEST_F(ClientUpdate, KilledUpdatesLeaveAClientThatStartsAndANewRunCompletes) {
  const std::string package = MakePackage();
  Offer(1);
  // Seeded with the pid, so the kill moments differ from run to run.
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    // The Updater started as the core starts it, killed with whatever it started at a random moment.
    const int updater = Start(client_ / "Updater", {client_.string() + "/"});
    // Waits between 0 and 1499 ms before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    for (const auto& p : platform::list_processes()) {
      std::error_code ec;
      const auto exe = fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec).string();
      // Kills everything started under the temporary root except paths containing "/Ravo", which
      // spares a running client core.
      if (exe.rfind(home_.root().string(), 0) == 0 && exe.find("/Ravo") == std::string::npos) ::kill(p.pid, SIGKILL);
    }
    // The exit code is ignored, because a process killed by a signal has no normal exit.
    WaitExit(updater);
    // Whatever the moment, the client folder starts, old or new.
    if (!platform::find_window("SornRavoUIMainFrame")) Start(client_ / "Ravo", {"--skipupdate"});
    ASSERT_TRUE(Eventually([&] {
      const std::string v = Api("/version");
      return v == std::string(kOld) + "\n" || v == std::string(kNew) + "\n";
    })) << Output();
    EXPECT_EQ(ReadFile(client_ / "ravo.json"), config_);
    const bool updated = Api("/version") == std::string(kNew) + "\n";
    CloseClient();
    // Rebuilds the old client folder and config; WriteConfig also resets config_, so the next
    // trial compares against the fresh file.
    if (updated) {
      // Back to the old version for the next trial.
      fs::remove_all(client_);
      fs::create_directories(client_);
      for (const char* program : {"Ravo", "Updater", "RODivizod"}) Link(RAVO_BIN + std::string(program), client_ / program);
      WriteConfig(1.0);
    }
  }
  // A complete run finishes the update.
  const int updater = Start(client_ / "Updater", {client_.string() + "/"});
  EXPECT_EQ(WaitExit(updater), 0) << Output();
  ASSERT_TRUE(Answers(kNew)) << Output();
  EXPECT_EQ(Beside(), std::vector<std::string>{"ravo client"});
}

TEST_F(ClientUpdate, ALinkOpenedByTheDesktopReachesTheRunningClient) {
  // SRRegister is linked into the client folder and run once before the client starts.
  Link(RAVO_BIN + std::string("SRRegister"), client_ / "SRRegister");
  ASSERT_EQ(test_support::run_program({(client_ / "SRRegister").string()}).exit_code, 0);
  testing_fakes::fake_ui ui;
  const int ravo = Start(client_ / "Ravo", {"--skipupdate"});
  ASSERT_TRUE(Eventually([&] { return !Api("/version").empty(); })) << Output();
  NetVisit().post("http://127.0.0.1:" + std::to_string(port_) + "/listener",
                  R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui.port()) + "}");
  platform::spawn_options searched;
  searched.search_path = true;
  // The link is opened through the desktop's opener, found on PATH, not handed to the client
  // directly.
  auto opened = test_support::run_program({"gio", "open", "pelmo://runapp/?id=42"}, searched);
  EXPECT_EQ(opened.exit_code, 0) << opened.output;
  ASSERT_TRUE(ui.wait_for(1)) << Output();
  EXPECT_EQ(ui.pushes()[0].route, "/cmdline");
  // Only the cmd field of the pushed /cmdline body is checked.
  EXPECT_NE(ui.pushes()[0].body.find("\"cmd\":21"), std::string::npos) << ui.pushes()[0].body;
  CloseClient();
  EXPECT_EQ(WaitExit(ravo), 0);
}

}  // namespace
