// What a caller can make the HTTP server core hold or do: paths, browser
// marks, peers it is told to refuse, connections that send nothing.

#include "foundation/http_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "tests/support/http_test_client.h"

namespace Trel {
namespace {

using namespace std::chrono_literals;
using test_support::http_call;
using test_support::http_exchange;
using test_support::http_parse;

sockaddr_in loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// A connected socket, with a receive window far smaller than a big reply
// when `small_window`; -1 when it cannot connect.
int connect_to(int port, bool small_window = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (small_window) {
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  const sockaddr_in to = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's log goes to a file of this test's own for a while.
std::filesystem::path log_to_file(const std::string& name) {
  const auto file = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".log");
  EXPECT_TRUE(log::set_file(file));
  return file;
}
// What was logged since; the file goes.
std::string logged(const std::filesystem::path& file) {
  log::close_file();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(file);
  return text;
}

// A reply far larger than the socket buffers hold.
constexpr std::size_t kBig = 16 << 20;
void add_big_route(http_server& server) {
  server.add_route(http_get, "/big", [](const http_request&, http_response& out) { out.body.assign(kBig, 'b'); });
}

// A request on a slow reader's connection; its socket.
int ask_slowly(int port, const std::string& request) {
  const int fd = connect_to(port, true);
  if (fd >= 0) EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

// True when the server closed the connection within the bound.
bool closed_by_server(int fd, std::chrono::milliseconds bound) {
  timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

void add_routes(http_server& server) {
  server.add_route(http_get, "/apps", [](const http_request&, http_response& out) { out.body = "apps"; });
  server.add_route(http_get, "^/api/(.+)$", [](const http_request& r, http_response& out) {
    out.body = std::to_string(r.captures[1].size());
  });
}

TEST(HttpServerLimits, HostileRequestsAreRefusedAndServingGoesOn) {
  http_server_options options;
  options.allowed_origins = {"https://www.pelmo.example"};
  http_server server(0, options);
  add_routes(server);
  ASSERT_TRUE(server.start());
  struct row {
    std::string target;
    std::string headers;
    int status;
    std::string body;
  };
  const std::string long_path(40000, 'a');
  const row rows[] = {
      // A path this long is never matched: no recursion, no route.
      {"/api/" + long_path, "", 404, "\n"},
      {"/api/" + std::string(8000, 'a'), "", 200, "8000\n"},
      // A page's <img> or link: marked by the browser, no Origin.
      {"/apps", "Sec-Fetch-Site: cross-site\r\n", 403, "\n"},
      {"/apps", "Sec-Fetch-Site: same-site\r\n", 403, "\n"},
      {"/apps", "Sec-Fetch-Site: CROSS-SITE\r\n", 403, "\n"},
      {"/apps", "Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n", 403, "\n"},
      {"/apps", "Sec-Fetch-Site: cross-site\r\nOrigin: https://www.pelmo.example\r\n", 200, "apps\n"},
      {"/apps", "Sec-Fetch-Site: same-origin\r\n", 200, "apps\n"},
      {"/apps", "Sec-Fetch-Site: none\r\n", 200, "apps\n"},
      // Header names in any letter case; the first of a repeated header counts.
      {"/apps", "sec-fetch-site: cross-site\r\n", 403, "\n"},
      {"/apps", "ORIGIN: https://evil.example\r\n", 403, "\n"},
      {"/apps", "oRiGiN: https://www.pelmo.example\r\n", 200, "apps\n"},
      {"/apps", "Origin: https://evil.example\r\nOrigin: https://www.pelmo.example\r\n", 403, "\n"},
      {"/apps", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 200, "apps\n"},
  };
  for (const auto& r : rows) {
    auto reply = http_call(server.port(), "GET", r.target, {}, r.headers);
    EXPECT_EQ(reply.status, r.status) << r.target.substr(0, 20) << " " << r.headers;
    EXPECT_EQ(reply.body, r.body) << r.target.substr(0, 20) << " " << r.headers;
  }
  EXPECT_EQ(http_call(server.port(), "GET", "/apps", {}, "hOST: evil.example\r\n", "").status, 403);
  EXPECT_EQ(http_call(server.port(), "GET", "/apps", {}, "hOST: LocalHost\r\n", "").status, 200);
}

TEST(HttpServerLimits, ARefusedPeerGets403OnEveryRequestOfItsConnection) {
  std::atomic<int> asked{0};
  http_server_options options;
  options.admit_peer = [&](int socket) {
    ++asked;
    return socket < 0;  // refuses every real peer
  };
  http_server server(0, options);
  add_routes(server);
  ASSERT_TRUE(server.start());
  // Two requests on one kept-alive connection: one question, two refusals.
  const std::string two = "GET /apps HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n";
  const std::string raw = http_exchange(server.port(), two);
  EXPECT_EQ(raw.find("200 OK"), std::string::npos) << raw;
  const auto first = raw.find("HTTP/1.1 403");
  ASSERT_NE(first, std::string::npos) << raw;
  EXPECT_NE(raw.find("HTTP/1.1 403", first + 1), std::string::npos) << raw;
  EXPECT_EQ(asked.load(), 1);
}

TEST(HttpServerLimits, SilentConnectionsAreBoundedAndClosedAfterTheIdleTime) {
  http_server_options options;
  options.max_connections = 16;
  options.idle_timeout = 500ms;
  http_server server(0, options);
  add_routes(server);
  ASSERT_TRUE(server.start());
  const std::size_t before = open_descriptors();

  // Far more silent connections than the cap: the oldest make room, so a
  // new caller is still served at once.
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(connect_to(server.port()));
  EXPECT_EQ(http_call(server.port(), "GET", "/apps").body, "apps\n");
  EXPECT_LE(server.open_connections(), options.max_connections);

  // The rest go when their idle time is up.
  int closed = 0;
  for (int fd : silent) closed += closed_by_server(fd, 10s) ? 1 : 0;
  EXPECT_EQ(closed, 200);
  for (int fd : silent) ::close(fd);

  // Connections opened and closed in turn leave no descriptor behind.
  for (int i = 0; i < 300; ++i) http_call(server.port(), "GET", "/apps");
  EXPECT_EQ(http_call(server.port(), "GET", "/apps").status, 200);
  EXPECT_LT(open_descriptors(), before + 20);
}

// A burst queued while the loop was busy: accepting stops at the cap until
// the oldest connections are closed, so the server never takes more
// descriptors than the cap gives it, whatever the burst.
TEST(HttpServerLimits, ABurstIsNotAcceptedPastTheCap) {
  const auto log_file = log_to_file("http_burst");
  http_server_options options;
  options.max_connections = 16;
  http_server server(0, options);
  add_routes(server);
  std::atomic<bool> stalling = false;
  server.add_route(http_get, "/stall", [&](const http_request&, http_response& out) {
    stalling = true;
    std::this_thread::sleep_for(500ms);  // holds the loop while the burst queues up
    out.body = "done";
  });
  ASSERT_TRUE(server.start());

  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::thread stall([&] { EXPECT_EQ(http_call(server.port(), "GET", "/stall").body, "done\n"); });
  while (!stalling) std::this_thread::sleep_for(1ms);
  // Room for the cap and a few being closed, far less than the burst.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = open_descriptors() + options.max_connections + 12;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const sockaddr_in to = loopback(server.port());
  for (int fd : silent) EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  stall.join();

  // The burst is taken, and a new caller is served.
  EXPECT_EQ(http_call(server.port(), "GET", "/apps").body, "apps\n");
  EXPECT_LE(server.open_connections(), options.max_connections);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : silent) ::close(fd);
  server.stop();
  const std::string text = logged(log_file);
  EXPECT_EQ(text.find("accepting paused"), std::string::npos) << text;
}

// Callers that stop reading their reply: the reply cannot be written, the
// connection goes at its idle time, and the writes that then fail on the
// closed socket leave the process (which has no SIGPIPE handler) running.
TEST(HttpServerLimits, ACallerThatNeverReadsItsReplyIsClosedAndTheServerLivesOn) {
  http_server_options options;
  options.idle_timeout = 300ms;
  http_server server(0, options);
  add_routes(server);
  add_big_route(server);
  ASSERT_TRUE(server.start());

  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(ask_slowly(server.port(), "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_GE(stuck.back(), 0);
  }
  char buffer[65536];
  std::vector<std::size_t> got(stuck.size());
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    timeval tv{10, 0};
    ::setsockopt(stuck[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The reply has begun, then the caller stops reading.
    for (ssize_t n; got[i] < sizeof buffer && (n = ::recv(stuck[i], buffer, sizeof buffer, 0)) > 0;) {
      got[i] += static_cast<std::size_t>(n);
    }
  }
  // Well past the idle time: each is closed with its reply half written.
  std::this_thread::sleep_for(1500ms);
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    ssize_t n;
    while ((n = ::recv(stuck[i], buffer, sizeof buffer, 0)) > 0) got[i] += static_cast<std::size_t>(n);
    EXPECT_EQ(n, 0) << "the server did not close the connection";
    EXPECT_LT(got[i], kBig);
    ::close(stuck[i]);
  }
  EXPECT_EQ(http_call(server.port(), "GET", "/apps").body, "apps\n");
}

// A flood of new connections makes room by closing idle ones, never one
// whose reply is still on its way: a slow reader gets its whole reply.
TEST(HttpServerLimits, AReplyStillBeingSentIsNotClosedToMakeRoom) {
  http_server_options options;
  options.max_connections = 4;
  http_server server(0, options);
  add_routes(server);
  add_big_route(server);
  ASSERT_TRUE(server.start());

  const int reader = ask_slowly(server.port(), "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_GE(reader, 0);
  std::this_thread::sleep_for(200ms);  // the reply is queued and stuck
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(connect_to(server.port()));
  std::this_thread::sleep_for(200ms);

  std::string reply;
  char buffer[65536];
  timeval tv{10, 0};
  ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(reader, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_EQ(http_parse(reply).body.size(), kBig + 1);  // and the closing newline
  EXPECT_LE(server.open_connections(), options.max_connections + 1);
  for (int fd : silent) ::close(fd);
}

// Out of descriptors (a limit far below the cap): accepting pauses instead of
// spinning, says so once, and serving resumes when descriptors come back.
TEST(HttpServerLimits, RunningOutOfDescriptorsPausesAcceptingQuietly) {
  const auto log_file = log_to_file("http_limits");
  http_server_options options;
  options.max_connections = 1000;
  http_server server(0, options);
  add_routes(server);
  ASSERT_TRUE(server.start());

  // The client's sockets are made first: only the server's accepts run out.
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = open_descriptors() + 30;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const sockaddr_in to = loopback(server.port());
  for (int fd : silent) ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  ::getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage& u) { return u.ru_utime.tv_sec * 1000000L + u.ru_utime.tv_usec +
                                                u.ru_stime.tv_sec * 1000000L + u.ru_stime.tv_usec; };
  EXPECT_LT(cpu(after) - cpu(before), 500000) << "the accept loop spins";

  for (int fd : silent) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = http_call(server.port(), "GET", "/apps").body == "apps\n";
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  server.stop();
  const std::string text = logged(log_file);
  std::size_t pauses = 0;
  for (auto at = text.find("accepting paused"); at != std::string::npos; at = text.find("accepting paused", at + 1)) {
    ++pauses;
  }
  EXPECT_EQ(pauses, 1u) << text;
}

}  // namespace
}  // namespace Trel
