// The built client core against what a hostile web page, another local user
// or a careless program can send it. Each test runs Ravo in a temporary home
// with a port of its own; after each hostile request the process must still
// answer GET /version at once.

#include "tests/support/client_home.h"
#include "tests/support/free_port.h"
#include "tests/support/read_file.h"
#include "tests/support/http_test_client.h"
#include "localapi/route_table.h"
#include "platform/process.h"
#include "platform/window_endpoint.h"
#include "tests/fake_platform/fake_platform.h"
#include "tests/fake_ui/fake_ui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::http_call;
using test_support::http_reply;

namespace {

constexpr char kWindowClass[] = "SornRavoUIMainFrame";
constexpr std::uint32_t kPing = 0x87F2;
constexpr auto kBound = 15s;  // of every wait on another process; never reached when things work

using test_support::slurp;

template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds bound = kBound) {
  for (const auto end = std::chrono::steady_clock::now() + bound; !condition();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int PortNobodyUses() { return test_support::free_loopback_port(); }

// A raw connection that sends nothing; closed by the destructor.
struct SilentConnection {
  int fd = -1;
  explicit SilentConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // completes in the background
  }
  ~SilentConnection() { ::close(fd); }
  SilentConnection(SilentConnection&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // The server ended the connection: an end of stream or a reset.
  bool ClosedByServer() const {
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // The handshake is done (the server has it queued or accepted), or it failed.
  bool Settled() const {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

class RavoUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ravo-hostile-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "client/ui");
    port_ = PortNobodyUses();
    Configure();
    test_support::point_home_into(root_);
    test_support::place_program(RAVO_PROGRAM, root_ / "client");
  }

  void TearDown() override {
    for (int pid : started_) ::kill(pid, SIGTERM);
    for (auto& ended : ends_) {
      if (ended.wait_for(kBound) != std::future_status::ready) ::kill(pids_[&ended - &ends_[0]], SIGKILL);
    }
    if (!HasFailure()) fs::remove_all(root_);
  }

  void Configure(const std::string& extra = "", double time_scale = 1.0) {
    std::ofstream(root_ / "ravo.json") << "{\"LogToStderr\":true,\"LocalApiPort\":" << port_ << ",\"TimeScale\":" << time_scale << extra
                                       << "}";
  }

  // Starts Ravo, or a shell line that ends by running it ("$0" is Ravo).
  int Start(const std::string& shell_line = "") {
    std::vector<std::string> argv = {(root_ / "client/Ravo").string()};
    if (!shell_line.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", shell_line});
    const int out = ::open((root_ / "ravo.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    platform::spawn_options options;
    options.stdout_fd = out;
    options.stderr_to_stdout = true;
    auto ended = std::make_shared<std::promise<int>>();
    auto r = platform::spawn(argv, options);
    ::close(out);
    EXPECT_GT(r.pid, 0);
    platform::child_watcher::instance().watch(r.pid, [ended](bool, int code) { ended->set_value(code); });
    started_.push_back(r.pid);
    pids_.push_back(r.pid);
    ends_.push_back(ended->get_future().share());
    return r.pid;
  }
  bool Running(std::size_t which = 0) const { return ends_.at(which).wait_for(0s) != std::future_status::ready; }
  std::optional<int> ExitCode(std::size_t which = 0) const {
    if (ends_.at(which).wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return ends_.at(which).get();
  }
  bool Serving() {
    return WaitUntil([&] { return !Running() || http_call(port_, "GET", "/version").status == 200; }) && Running();
  }
  // The download routes answer 503 until the download kit has started, which
  // follows the local API and takes longer on a loaded machine.
  bool DownloadsServing() {
    return WaitUntil([&] { return !Running() || http_call(port_, "GET", "/tasks").status == 200; }) && Running();
  }

  http_reply Get(const std::string& target, const std::string& headers = "") {
    return http_call(port_, "GET", target, {}, headers);
  }
  http_reply Post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return http_call(port_, "POST", target, body, headers);
  }
  std::string Output() const { return slurp(root_ / "ravo.out"); }
  fs::path UserData() const { return root_ / "home/data/Ravo/userdata"; }

  fs::path root_;
  int port_ = 0;
  std::vector<int> started_, pids_;
  std::vector<std::shared_future<int>> ends_;
};

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(RavoUnderAttack, HostileRequestsAreAnsweredAndTheProcessServesOn) {
  fake::Options options;
  options.https = false;
  options.folder = root_ / "platform";
  fake::FakePlatform platform(options);
  // A platform reply nested without end, 400 KB.
  platform.on("POST", "/Info/GetServerTimeStamp", fake::Reply::json("{\"resultCode\":1,\"result\":" + Nested(200000) + "}"));
  Configure(",\"InfoServiceUrl\":\"" + platform.base_url() + "\"");
  // A settings file nested like that is refused at start, not followed down.
  fs::create_directories(UserData());
  std::ofstream(UserData() / "setting.json") << "{\"window\":" << Nested(200000) << "}";
  Start();
  ASSERT_TRUE(Serving()) << Output();
  ASSERT_TRUE(DownloadsServing()) << Output();
  EXPECT_NE(slurp(UserData() / "setting.json").find("\"startupType\""), std::string::npos);

  const std::string code = "QWMZRTHKPLBXNEVCDYFGUJSAOIWTQRMZKPLHXBVNE";  // the built-in access code
  const std::string cross_site = "Sec-Fetch-Site: cross-site\r\n";
  struct row {
    std::string what, method, target, body, headers;
    int status;
    std::string reply;  // the body, or "*" for any
    std::string host = "127.0.0.1";
  };
  const std::vector<row> rows = {
      {"long path on a pattern route", "GET", "/ApiRequest/" + std::string(40000, 'a'), "", "", 404, "\n"},
      {"long achievement path", "GET", "/myachievement/1/2/" + std::string(40000, 'a') + "/", "", "", 404, "\n"},
      {"long user number", "GET", "/user/" + std::string(40000, '7') + "/gameplayed/", "", "", 404, "\n"},
      {"deeply nested settings", "POST", "/settings", Nested(200000), "", 400,
       "{\"result\":0,\"data\":\"settings not applied: nested too deeply\"}\n"},
      {"deeply nested platform reply", "GET", "/server_unixtime", "", "", 200, "{\"result\":1,\"data\":0}\n"},
      {"a page's <img> quitting the client", "GET", "/switchuser", "", cross_site, 403, "\n"},
      {"a page's <img> relaying to the platform", "GET", "/ApiRequest/GET/Info/x?a=1", "", cross_site, 403, "\n"},
      {"a same-site page", "POST", "/dellistener", "{}", "Sec-Fetch-Site: same-site\r\n", 403, "\n"},
      {"a 1 MB listener address", "POST", "/listener",
       "{\"url\":\"http://127.0.0.1/" + std::string(1 << 20, 'u') + "\",\"port\":1}", "", 200, "0\n"},
      {"control characters in Host", "GET", "/version", "", "", 403, "\n", "a\x01\x1b[2Jb"},
      {"closing a game that is not running", "POST", "/shutdownapp", "{\"appId\":1}", "", 200, "*"},
      {"a task for an app id no platform knows", "POST", "/task", "{\"appId\":1}", "", 200, "*"},
      {"the access-code route", "GET", "/token=" + code, "", "", 200, "*"},
  };
  for (const auto& r : rows) {
    auto reply = http_call(port_, r.method, r.target, r.body, r.headers, r.host);
    EXPECT_EQ(reply.status, r.status) << r.what;
    if (r.reply != "*") {
      EXPECT_EQ(reply.body, r.reply) << r.what;
    }
    ASSERT_TRUE(Running()) << r.what << "\n" << Output();
    EXPECT_EQ(Get("/version").status, 200) << "after " << r.what;
  }

  // Listeners: a bounded number, each answered "1" until the bound, "0" after.
  int kept = 0;
  for (int i = 1; i <= 40; ++i) {
    kept += Post("/listener", "{\"url\":\"http://127.0.0.1\",\"port\":" + std::to_string(i) + "}").body == "1\n";
  }
  EXPECT_EQ(kept, 32);
  EXPECT_EQ(Get("/version").status, 200);

  // The log holds neither the access code nor raw control characters.
  const std::string log = slurp(UserData() / "ravo.log");
  EXPECT_EQ(log.find(code), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(log.find("a\\x01\\x1b[2Jb"), std::string::npos);
}

// Every route as the other local user sees it: 403, while this user is served.
TEST_F(RavoUnderAttack, AnotherLocalUserIsRefusedOnEveryRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  Start();
  ASSERT_TRUE(Serving()) << Output();
  Trel::bus::ravo_bus unused_bus(1);
  std::vector<std::string> gets, posts;
  for (const auto& route : localapi::build_route_table({unused_bus, "A", "B"})) {
    // A path each pattern matches: each group a digit, the anchors gone.
    std::string path = std::regex_replace(route.pattern, std::regex(R"(\([^)]*\))"), "7");
    path = std::regex_replace(path, std::regex(R"(\^|\$)"), "");
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    (route.method == Trel::http_get ? gets : posts).push_back(url);
  }
  ASSERT_EQ(gets.size() + posts.size(), 103u);
  auto statuses_as = [&](const std::vector<std::string>& as, const char* method, const std::vector<std::string>& urls) {
    std::vector<std::string> argv = as;
    argv.insert(argv.end(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\\n"});
    if (std::string(method) == "POST") argv.insert(argv.end(), {"-d", "{}"});
    argv.insert(argv.end(), urls.begin(), urls.end());
    const fs::path out = root_ / "curl.out";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    platform::spawn_options options;
    options.stdout_fd = fd;
    options.search_path = true;
    auto code = platform::start_and_wait(argv, options, kBound);
    ::close(fd);
    EXPECT_EQ(code, 0);
    std::vector<std::string> lines;
    std::istringstream text(slurp(out));
    for (std::string line; std::getline(text, line);) {
      if (!line.empty()) lines.push_back(line);  // bodies after the first go to the output too: "\n"
    }
    return lines;
  };
  const std::vector<std::string> nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  for (const auto& [method, urls] : {std::pair{"GET", gets}, std::pair{"POST", posts}}) {
    const auto refused = statuses_as(nobody, method, urls);
    ASSERT_EQ(refused.size(), urls.size()) << method;
    for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(refused[i], "403") << method << " " << urls[i];
  }
  ASSERT_TRUE(Running()) << "no request of the other user reached a route (\"/dellistener\" quits)";
  // This user reaches the routes.
  const auto served = statuses_as({}, "GET", {"http://127.0.0.1:" + std::to_string(port_) + "/version"});
  EXPECT_EQ(served, std::vector<std::string>{"200"});
}

TEST_F(RavoUnderAttack, ThousandsOfSilentConnectionsLeaveTheClientServing) {
  // Ravo under the desktop's usual descriptor limit; this test needs more.
  rlimit mine{4096, 4096};
  if (::setrlimit(RLIMIT_NOFILE, &mine) != 0) GTEST_SKIP() << "cannot raise this test's descriptor limit";
  // Idle time-out 9 s: the checks below that the silent connections are still
  // held must come before it ends, even on a loaded machine that stalls this
  // process for seconds.
  Configure("", 0.3);
  Start("ulimit -n 1024 && exec \"$0\"");
  ASSERT_TRUE(Serving()) << Output();
  testing_fakes::fake_ui ui;  // keeps the watchdog content
  ASSERT_EQ(Post("/listener", "{\"url\":\"http://127.0.0.1\",\"port\":" + std::to_string(ui.port()) + "}").body,
            "1\n");
  const auto output_before = fs::file_size(root_ / "ravo.out");

  std::vector<SilentConnection> silent;
  for (int i = 0; i < 2000; ++i) {
    silent.emplace_back(port_);
    if (i % 200 == 199) std::this_thread::sleep_for(50ms);  // a burst each, not one flood
  }
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(silent.begin(), silent.end(), [](const SilentConnection& c) { return c.Settled(); });
  }));
  const auto cpu = [&] {
    std::istringstream stat(slurp("/proc/" + std::to_string(pids_[0]) + "/stat"));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::atol(field.c_str());
    }
    return ticks;
  };
  // A fresh caller is served while the silent ones are still held, not only
  // once their idle time is up; the window endpoint answers too.
  EXPECT_EQ(Get("/version").status, 200) << Output();
  EXPECT_FALSE(std::all_of(silent.begin(), silent.end(),
                           [](const SilentConnection& c) { return c.ClosedByServer(); }));
  auto window = platform::find_window(kWindowClass);
  ASSERT_TRUE(window);
  EXPECT_EQ(platform::send_message_timeout(*window, kPing, 0, 0, 5s), 1) << Output();

  // Idle, it stays idle: under half a core over two seconds.
  const long before = cpu();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu() - before, ::sysconf(_SC_CLK_TCK));

  // Every silent connection is closed once its idle time is up.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::all_of(silent.begin(), silent.end(), [](const SilentConnection& c) { return c.ClosedByServer(); });
      },
      30s));
  EXPECT_EQ(Get("/version").status, 200);
  EXPECT_TRUE(Running()) << Output();
  EXPECT_LT(fs::file_size(root_ / "ravo.out") - output_before, 64u << 10) << Output().substr(0, 2000);
  // The bursts never took the process to its descriptor limit: the rest of
  // the client (files, downloads, the platform) kept descriptors to work with.
  EXPECT_EQ(Output().find("accepting paused"), std::string::npos) << Output().substr(0, 2000);
}

TEST_F(RavoUnderAttack, FilesAreTheUsersAloneAndALinkAtTheTemporaryNameIsNotFollowed) {
  Start();
  ASSERT_TRUE(Serving()) << Output();
  // A link planted where the save writes its temporary file.
  const fs::path bait = root_ / "bait";
  std::ofstream(bait) << "untouched";
  // The save made at start-up may still hold the temporary name for a moment.
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    fs::create_symlink(bait, UserData() / "setting.json.tmp", ec);
    return !ec;
  }));
  ASSERT_EQ(Post("/settings", R"({"window":{"width":1234}})").status, 200);
  EXPECT_EQ(slurp(bait), "untouched");
  EXPECT_NE(slurp(UserData() / "setting.json").find("1234"), std::string::npos);

  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto rwx = fs::perms::owner_all, rw = fs::perms::owner_read | fs::perms::owner_write;
  const std::pair<fs::path, fs::perms> expected[] = {
      {root_ / "home/data/Ravo", rwx},
      {UserData(), rwx},
      {root_ / "home/config/Ravo", rwx},
      {UserData() / "setting.json", rw},
      {UserData() / "ravo.log", rw},
      {root_ / "home/config/Ravo/registry.db", rw},
  };
  for (const auto& [path, perms] : expected) EXPECT_EQ(mode(path), perms) << path;
  for (const char* journal : {"registry.db-wal", "registry.db-shm"}) {
    const fs::path p = root_ / "home/config/Ravo" / journal;
    if (fs::exists(p)) {
      EXPECT_EQ(mode(p), rw) << p;
    }
  }
}

// The settings folder on a tiny file system of the client's own mount
// namespace: read-only, or full. The save fails, the API says so, and
// neither memory nor disk changes.
TEST_F(RavoUnderAttack, AFailedSettingsSaveIsReportedAndChangesNothing) {
  fs::create_directories(UserData());
  const std::string prepared = "{\"window\":{\"width\":77}}";
  std::ofstream(root_ / "prepared.json") << prepared;
  for (const std::string how : {"remount-ro", "fill"}) {
    SCOPED_TRACE(how);
    // The client's own mount namespace: its settings folder a tiny tmpfs
    // holding the prepared file, then read-only or full.
    const std::string script =
        "d='" + UserData().string() + "'; exec unshare -Urm sh -c '"
        "mount -t tmpfs -o size=128k,mode=0700 tmpfs \"$1\" || exit 97; cp \"$2\" \"$1/setting.json\"; "
        "if [ \"$3\" = fill ]; then cat /dev/zero > \"$1/fill\" 2>/dev/null; "
        "else mount -o remount,ro \"$1\" || exit 97; fi; exec \"$0\"' \"$0\" \"$d\" '" +
        (root_ / "prepared.json").string() + "' '" + how + "'";
    const std::size_t run = pids_.size();
    Start(script);
    ASSERT_TRUE(WaitUntil([&] { return !Running(run) || http_call(port_, "GET", "/version").status == 200; }));
    if (!Running(run) && ExitCode(run) == 97) GTEST_SKIP() << "the kernel refuses a tmpfs in a user namespace";
    ASSERT_TRUE(Running(run)) << Output();
    // The file as the client's own mount namespace shows it.
    const fs::path setting = "/proc/" + std::to_string(pids_[run]) + "/root" + (UserData() / "setting.json").string();
    ASSERT_EQ(slurp(setting), prepared);

    const auto reply = Post("/settings", R"({"window":{"width":4321}})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "{\"result\":0,\"data\":\"settings not saved\"}\n");
    const std::string now = Get("/settings").body;
    EXPECT_EQ(now.find("4321"), std::string::npos);
    EXPECT_NE(now.find("\"width\": 77"), std::string::npos) << now;
    EXPECT_EQ(slurp(setting), prepared);
    ::kill(pids_[run], SIGTERM);
    EXPECT_TRUE(ExitCode(run));
  }
}

// Another program holds the port: the client core says so and runs on
// without its local API.
TEST_F(RavoUnderAttack, ATakenPortLeavesTheClientRunningWithoutItsApi) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return platform::find_window(kWindowClass).has_value() || !Running(); }));
  auto window = platform::find_window(kWindowClass);
  ASSERT_TRUE(window) << Output();
  EXPECT_EQ(platform::send_message_timeout(*window, kPing, 0, 0, 5s), 1);
  EXPECT_TRUE(Running());
  EXPECT_NE(Output().find("bind socket failed! port:" + std::to_string(port_)), std::string::npos) << Output();
  ::close(holder);
}

}  // namespace
