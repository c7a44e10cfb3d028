/*
 * Tests the HTTP helpers against a real cpp-httplib server on loopback, run on its own thread.
 * Each test wires routes into a listener, which binds a free port before its loop starts, so its
 * URLs work at once. Routes record what they received into the fixture's hits under its mutex. The
 * tests cover a JSON post and its reply, retries against a refused port, a stalled server that
 * times out without a duplicate request, refusal of non-HTTP URLs, downloads that skip a file
 * already present, and how answers other than 200 are logged. TearDown installs a default
 * deployment, so a TimeScale set by one test does not carry into the next.
 */
#include "foundation/request.h"

#include "foundation/deployment.h"
#include "foundation/log.h"
#include "tests/support/temp_home.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace {
namespace fs = std::filesystem;

// A loopback listener on a free port, served on its own thread for one test.
class listener {
 public:
  // What a route saw of one request, filled in by the fixture's record.
  struct hit {
    std::string path, body, content_type, user_agent;
  };
  explicit listener(std::function<void(httplib::Server&)> routes) {
    // Routes are added first, so every handler is in place before the port is bound.
    routes(server_);
    // The port is picked here, and url builds every address from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: requests queue until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~listener() {
    // stop() only takes once the loop runs; every test has been served by then.
    for (int i = 0; i < 1000000 && !server_.is_running(); ++i) std::this_thread::yield();
    server_.stop();
    // The join comes after stop, so the server thread never outlives server_, which it uses.
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  httplib::Server& server() { return server_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Request : public ::testing::Test {
 protected:
  void TearDown() override { Trel::deployment::install(Trel::deployment{}); }

  // Guards hits, which server handler threads append to while the test thread reads it.
  std::mutex mutex;
  std::vector<listener::hit> hits;
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    // get_header_value gives an empty string for a header that was not sent.
    hits.push_back({req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("User-Agent")});
  }
};

TEST_F(Request, PostsJsonAndReturnsTheReply) {
  listener l([this](httplib::Server& s) {
    s.Post("/installAppFinish", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("succeed", "text/plain");
    });
    // This handler sets no content, so the reply body is empty.
    s.Post("/empty", [this](const httplib::Request& req, httplib::Response&) { record(req); });
  });
  auto r = Trel::request::post_for_reply(l.url("/installAppFinish"), R"({"appId":7,"result":1})");
  EXPECT_EQ(r.body, "succeed");
  EXPECT_EQ(r.status, 200);
  // A first try that succeeds counts as a single attempt.
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(Trel::request::post(l.url("/empty"), ""), "");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "/installAppFinish");
  EXPECT_EQ(hits[0].body, R"({"appId":7,"result":1})");
  // Content-Type and User-Agent are whatever the request helper sent; the server only records
  // them.
  EXPECT_EQ(hits[0].content_type, "application/json");
  EXPECT_EQ(hits[0].user_agent, "libcurl-agent/1.0");
  EXPECT_EQ(hits[1].body, "");
}

TEST_F(Request, RefusedConnectionIsTriedThreeTimes) {
  // A port that was free a moment ago: bound, never listened on, closed.
  int port = 0;
  {
    // Binding without listening makes the system choose a free port, and closing the socket leaves
    // a port where connections are refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto r = Trel::request::post_for_reply("http://127.0.0.1:" + std::to_string(port) + "/palmus", "");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.attempts, Trel::request::kMaxAttempts);
  // reached is false here, where no server took the connection, and true in the stalled case
  // below.
  EXPECT_FALSE(r.reached);
}

TEST_F(Request, StalledListenerTimesOutWithoutADuplicate) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  listener l([&](httplib::Server& s) {
    s.Post("/stall", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });  // answers only once the test lets it
      res.set_content("late", "text/plain");
    });
  });
  // Time-outs twenty times shorter: the stalled listener costs half a second.
  Trel::deployment::install(Trel::deployment::from_json(R"({"TimeScale":0.05})"));
  // This returns only after the time-out, while the handler is still blocked.
  auto r = Trel::request::post_for_reply(l.url("/stall"), "{}");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.reached);
  // A request that got to the server and then timed out is not sent again: one attempt and one
  // hit.
  EXPECT_EQ(r.attempts, 1);
  // Taken because a handler thread wrote hits.
  std::lock_guard lock(mutex);
  EXPECT_EQ(hits.size(), 1u);
}

TEST_F(Request, OnlyHttpIsSpoken) {
  test_support::temp_home home;
  // The file exists, so an empty result cannot come from a missing file.
  std::ofstream(home.root() / "secret") << "do not send";
  EXPECT_EQ(Trel::request::post("file://" + (home.root() / "secret").string(), ""), "");
  EXPECT_EQ(Trel::request::post("not a url", "{}"), "");
}

TEST_F(Request, DownloadsIntoTheFolderOnce) {
  test_support::temp_home home;
  std::atomic<int> served{0};
  listener l([&](httplib::Server& s) {
    s.Get("/files/setup.bin", [&](const httplib::Request&, httplib::Response& res) {
      ++served;
      res.set_content("payload", "application/octet-stream");
    });
  });
  // The folder is passed with a trailing slash.
  std::string folder = home.root().string() + "/";
  // The query string is left out of the saved file name.
  EXPECT_EQ(Trel::download_file(l.url("/files/setup.bin?token=1"), folder), "setup.bin");
  EXPECT_EQ(Trel::download_file(l.url("/files/setup.bin"), folder), "setup.bin");  // already there
  // The second call was answered from the file already on disk, so the server saw only one
  // request.
  EXPECT_EQ(served.load(), 1);
  std::ifstream in(home.root() / "setup.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload");

  // An unknown route gets httplib's 404, and the call gives empty.
  EXPECT_EQ(Trel::download_file(l.url("/files/missing.bin"), folder), "");
  // A URL that ends in a slash or in '..' names no file, and the call gives empty.
  EXPECT_EQ(Trel::download_file(l.url("/files/"), folder), "");
  EXPECT_EQ(Trel::download_file(l.url("/files/.."), folder), "");
  EXPECT_FALSE(fs::exists(home.root() / "missing.bin"));
  // The failed download leaves neither the file nor a .part file behind.
  EXPECT_FALSE(fs::exists(home.root() / "missing.bin.part"));
}

// A download's answer other than 200 is named in the log: a redirect (not
// followed) keeps its body as the file, as before, and an error status
// leaves no file.
TEST_F(Request, AnAnswerOtherThan200IsNamedInTheLog) {
  test_support::temp_home home;
  listener l([&](httplib::Server& s) {
    s.Get("/moved.torrent", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/elsewhere.torrent");
      res.set_content("moved", "text/html");
    });
    s.Get("/gone.torrent", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/html");
    });
    s.Get("/fine.torrent", [](const httplib::Request&, httplib::Response& res) { res.set_content("d4:infoe", "x"); });
  });
  struct Case {
    const char* file;
    std::string returned;
    std::string logged;  // "" when nothing may be logged
  };
  const std::vector<Case> cases = {
      {"moved.torrent", "moved.torrent",
       "download of " + l.url("/moved.torrent") + " answered 302 Found, not 200 OK: its body is kept as moved.torrent"},
      {"gone.torrent", "", "download of " + l.url("/gone.torrent") + " failed: the server answered 404 Not Found"},
      {"fine.torrent", "fine.torrent", ""},
  };
  const std::string folder = home.root().string() + "/";
  Trel::log::set_level(Trel::log::level::info);  // the default, whatever a test before this one set
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case gets its own log file, so its text shows only what that download logged.
    const fs::path log = home.root() / (std::string(c.file) + ".log");
    ASSERT_TRUE(Trel::log::set_file(log));
    EXPECT_EQ(Trel::download_file(l.url(std::string("/") + c.file), folder), c.returned);
    // The log is read back only after close_file, so the logger no longer holds it open.
    Trel::log::close_file();
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // A plain 200 download must log nothing at info level; the other cases must contain their
    // line.
    if (c.logged.empty())
      EXPECT_EQ(text, "");
    else
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
  std::ifstream moved(home.root() / "moved.torrent");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "moved") << "the redirect is not followed";
  // The 404 case left no file, unlike the 302 case above it.
  EXPECT_FALSE(fs::exists(home.root() / "gone.torrent"));
}

}  // namespace
