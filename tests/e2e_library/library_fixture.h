/*
 * Each end-to-end test of the library gets its own folder under the temporary directory. SetUp
 * places the built program in a client folder there and starts a fake platform that answers
 * log-in, member, store and "Game/app" requests, the last from a map the test fills through Serve.
 * It writes a config that points the program at that platform and at a free loopback port, and
 * moves the environment into the folder. Tests then use Start or StartAndWait and talk to the
 * local API through Get and Post. TearDown kills any run still alive, restores the saved
 * environment and keeps the folder only when the test failed.
 */
#pragma once
// The fixture of the game library's end-to-end tests: the built Ravo in a
// temporary home with its client folder, the fake platform (a logged-in
// user, "Game/app" from Serve), a recording xdg-open first on the PATH, and
// helpers for the local API.

#include "foundation/deployment.h"
#include "platform/process.h"
#include "tests/support/client_home.h"
#include "tests/support/free_port.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_ui/fake_ui.h"
#include "webapi/net_visit.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace library_e2e {

// The limit for every Eventually poll and for each wait on a run's exit in TearDown and
// StartAndWait.
constexpr auto kBound = 20s;  // never reached when things work

// A game of the fake platform: its "Game/app" object.
inline std::string GameObject(std::uint64_t id, const std::string& name, const std::string& project,
                       const std::string& extra = "") {
  // Nothing is escaped, so name and project must hold no quotes. `extra` is spliced in after the
  // last member, so it must start with a comma, e.g. R"(,"gameLauncherExePath":"bin\\x.exe")".
  return R"({"gameId":)" + std::to_string(id) + R"(,"shortName":")" + name + R"(","projectName":")" + project +
         R"(","torrentUrl":"t","iconImage":"i","launcherImage":"b","hPoster":"h","vposter":"v",)"
         R"("appVersion":"1.0.2","packageId":77,"packageSizeMB":100,"installSizeMB":100,"cloudSavDataAuthority":1)" +
         extra + "}";
}

inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 20ms. The condition is always tried at least once. After kBound passes it returns
// false without one last try.
template <class Condition>
bool Eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LibraryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart. remove_all clears a folder kept by an
    // earlier failed run with the same id.
    root_ = fs::temp_directory_path() / ("ravo-library-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    client_ = root_ / "client";
    apps_ = client_ / "RavoAppLibrary/apps";
    fs::create_directories(apps_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "bin");
    // Owner-only access, as the XDG base directory rules ask of XDG_RUNTIME_DIR.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    test_support::place_program(RAVO_PROGRAM, client_);

    fake::Options options;
    options.folder = root_ / "platform";
    platform_ = std::make_unique<fake::FakePlatform>(options);
    platform_->on("GET", "/Game/app", [this](const fake::Request& r) {
      std::lock_guard lock(mutex_);
      // A missing or non-numeric appid parses as 0 and is still counted. Ids not in games_ get
      // resultCode 0 with a null result.
      const std::uint64_t id = std::strtoull(r.param("appid").c_str(), nullptr, 10);
      ++asked_[id];
      auto it = games_.find(id);
      if (it == games_.end()) return fake::Reply::json(R"({"resultCode":0,"result":null})");
      return fake::Reply::json(R"({"resultCode":1,"result":)" + it->second + "}");
    });
    platform_->on("POST", "/Account/token",
                  fake::Reply::json(R"({"resultCode":1,"result":{"token":"tok","ravoId":4242,"nick":"N",)"
                                    R"("avatar":"","userId":"user-1","isdev":0}})"));
    platform_->on("GET", "/api/MemberAPI/MemberInfo",
                  fake::Reply::json(R"({"resultCode":1,"data":{"memberstate":0,"expirestime":0}})"));
    platform_->on("GET", "/Box/BoxStoreUrl", [this](const fake::Request& r) {
      std::lock_guard lock(mutex_);
      ++storeAsked_;
      return fake::Reply::json(R"({"resultCode":1,"result":"https://store.example/)" + r.param("gameid") + "\"}");
    });

    // The config is written only after the platform exists, since it needs the platform's base URL
    // and CA file.
    port_ = FreePort();
    std::ofstream(root_ / "ravo.json") << R"({"LogToStderr":true,"LocalApiPort":)" << port_ << R"(,"TimeScale":0.1,"ApiBaseUrl":")"
                                       << platform_->base_url() << R"(/","CaBundle":")"
                                       << platform_->ca_file().string() << R"(","FallbackApiBaseUrl":")"
                                       << platform_->base_url() << R"(/","MemberServiceUrl":")" << platform_->base_url()
                                       << "\"}";
    Recorder(root_ / "bin/xdg-open", root_ / "xdg-open.record");
    // The recording xdg-open comes before every other PATH entry. An unset PATH falls back to
    // "/usr/bin:/bin".
    SetEnv("PATH", (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    SetEnv("HOME", (root_ / "home").string());
    SetEnv("XDG_RUNTIME_DIR", (root_ / "run").string());
    SetEnv("XDG_DATA_HOME", (root_ / "home/data").string());
    SetEnv("XDG_CONFIG_HOME", (root_ / "home/config").string());
    SetEnv("RAVO_CONFIG", (root_ / "ravo.json").string());
    Trel::deployment::install(Trel::deployment::from_json("{}"));
  }

  void TearDown() override {
    // Only runs whose exit is not yet known are killed. Each wait then gives the child watcher
    // time to report the exit.
    for (auto& [pid, ended] : runs_) {
      if (ended.wait_for(0s) != std::future_status::ready) ::kill(pid, SIGKILL);
      ended.wait_for(kBound);
    }
    for (const auto& [name, value] : savedEnv_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // The platform is stopped before the folder holding its files is removed.
    platform_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  static int FreePort() { return test_support::free_loopback_port(); }

  void SetEnv(const std::string& name, const std::string& value) {
    // Only the first change of a name saves the old value, so repeated SetEnv calls still restore
    // the value the test started with. nullopt means the variable was unset.
    if (!savedEnv_.count(name)) {
      const char* old = std::getenv(name.c_str());
      savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // A shell script that appends "<arguments>|<working folder>" to `record`.
  static void Recorder(const fs::path& script, const fs::path& record) {
    fs::create_directories(script.parent_path());
    // "$*" joins the arguments with spaces. Each call appends one line, so the record keeps every
    // call in order.
    std::ofstream(script) << "#!/bin/sh\necho \"$*|$(pwd)\" >> \"" << record.string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  void Serve(std::uint64_t id, const std::string& object) {
    std::lock_guard lock(mutex_);
    games_[id] = object;
  }
  int Asked(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return asked_[id];
  }

  // Starts Ravo with the arguments, its output appended to ravo.out; the pid.
  int Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), (client_ / "Ravo").string());
    platform::spawn_options options;
    options.stderr_to_stdout = true;
    // O_APPEND lets every run of a test add to one ravo.out. StartAndWait depends on this to
    // search only past an earlier size.
    options.stdout_fd = ::open((root_ / "ravo.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int pid = platform::spawn(args, options).pid;
    ::close(options.stdout_fd);
    EXPECT_GT(pid, 0);
    // The promise is shared with the watcher's callback. The callback sets it once with the exit
    // code, and Exit hands out copies of the shared future.
    auto code = std::make_shared<std::promise<int>>();
    runs_.emplace_back(pid, code->get_future().share());
    platform::child_watcher::instance().watch(pid, [code](bool, int exit_code) { code->set_value(exit_code); });
    return pid;
  }
  std::shared_future<int> Exit(int pid) {
    for (auto& [p, f] : runs_)
      if (p == pid) return f;
    // An unknown pid gives a future with no shared state.
    return {};
  }
  bool StartAndWait() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // `before` keeps a bind failure logged by an earlier attempt from counting against this one.
      const std::size_t before = Output().size();
      const auto lostPort = [&] { return Output().find("bind socket failed", before) != std::string::npos; };
      int pid = Start();
      auto ended = Exit(pid);
      const bool up = Eventually([&] {
        return ended.wait_for(0s) == std::future_status::ready || !Get("/version").empty() || lostPort();
      });
      // Success needs no bind failure, a run still alive, and either a /version answer or the poll
      // still running. A run that ended early returns false without a retry. At most three ports
      // are tried.
      if (!lostPort()) return up && ended.wait_for(0s) != std::future_status::ready;
      // Another test took the free port between its choice and the bind: another port.
      ::kill(pid, SIGKILL);
      ended.wait_for(kBound);
      MovePort();
    }
    return false;
  }
  void MovePort() {
    std::string config = ReadFile(root_ / "ravo.json");
    const std::string old = "\"LocalApiPort\":" + std::to_string(port_);
    port_ = FreePort();
    // The exact text SetUp wrote, with no spaces, is swapped. port_ changes first, so Url follows
    // the new port.
    config.replace(config.find(old), old.size(), "\"LocalApiPort\":" + std::to_string(port_));
    std::ofstream(root_ / "ravo.json", std::ios::trunc) << config;
  }

  // StartAndWait treats a non-empty reply to "/version" as the local API being up.
  std::string Get(const std::string& route) { return NetVisit().get(Url(route), ""); }
  std::string Post(const std::string& route, const std::string& body) { return NetVisit().post(Url(route), body); }
  // A POST to a route of a part that starts after the log-in (the task
  // engine): asked again while it answers "not available yet", when it did nothing.
  std::string PostWhenUp(const std::string& route, const std::string& body) {
    std::string reply;
    Eventually([&] {
      reply = Post(route, body);
      // If kBound passes, the last reply is returned even though it still says "not available
      // yet".
      return reply.find("not available yet") == std::string::npos;
    });
    return reply;
  }
  std::string Url(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(port_) + route; }
  void Listen(const testing_fakes::fake_ui& ui) {
    // Points the program's pushes at the fake UI's port on loopback.
    Post("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(ui.port()) + "}");
  }
  std::string Output() const { return ReadFile(root_ / "ravo.out"); }
  bool Login() {
    Post("/login", R"({"username":"player","password":"secret","otp":"","isRememberMe":false,"isAutoLogin":false})");
    // Success is judged by the log line in ravo.out, not by the reply to "/login".
    return Eventually([this] { return Output().find("installed app(s) found") != std::string::npos; });
  }
  // A game folder of the library with `files` files of 4 bytes; its file
  // list "h" (when asked for) lists them with `wrong` of them at a size they do not have.
  void GameFolder(const std::string& project, int files, bool list = false, int wrong = 0) {
    fs::create_directories(apps_ / project / "data");
    std::ofstream h;
    if (list) h.open(apps_ / project / "h");
    for (int i = 0; i < files; ++i) {
      std::ofstream(apps_ / project / "data" / ("f" + std::to_string(i))) << "1234";
      // For files=3, wrong=1 the list reads "data\f0,5,digest", "data\f1,4,digest",
      // "data\f2,4,digest". Each real file holds 4 bytes.
      if (list) h << "data\\f" << i << "," << (i < wrong ? 5 : 4) << ",digest\n";
    }
  }
  void ManifestFile(const std::string& name, std::uint64_t id) {
    std::ofstream(apps_ / name) << R"({"appid":)" << id << R"(,"name":"n","version":"1.0"})";
  }
  std::map<std::string, std::string> Statuses() {
    std::map<std::string, std::string> out;
    rapidjson::Document doc;
    doc.Parse(Get("/apps").c_str());
    if (doc.HasParseError() || !doc.IsObject()) return out;
    // Each member of the "/apps" object must hold a string "status". A reply that is not an object
    // gives an empty map.
    for (const auto& m : doc.GetObject()) out[m.name.GetString()] = m.value["status"].GetString();
    return out;
  }

  fs::path root_, client_, apps_;
  int port_ = 0;
  std::unique_ptr<fake::FakePlatform> platform_;
  std::mutex mutex_;
  // Game id to the "Game/app" object served for it. Guarded by mutex_ together with asked_ and
  // storeAsked_, since the platform's handlers touch them too.
  std::map<std::uint64_t, std::string> games_;
  std::map<std::uint64_t, int> asked_;
  int storeAsked_ = 0;
  // Runs in start order, so runs_.back() is the latest Start.
  std::vector<std::pair<int, std::shared_future<int>>> runs_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

}  // namespace library_e2e
