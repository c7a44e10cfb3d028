/*
 * Exercises http_server in two ways: direct calls to dispatch with a hand-built http_request, and
 * real exchanges over a socket after start(), made through the test_support client helpers. The
 * fixture registers echo routes on a server built with port 0, a 1024-byte body cap and one
 * allowed origin. Socket tests must call start() before port() gives the listening port. Further
 * tests cover route registration rules, Host and Origin refusal, reply headers, descriptor flags,
 * and the guard functions http_is_loopback_host and http_uri_parts_conform, the last checked
 * against libevent's own URI parsers.
 */
#include "foundation/http_server.h"

#include <dirent.h>
#include <event2/http.h>
#include <event2/util.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <stdexcept>

#include "foundation/http_guard.h"
#include "tests/support/http_test_client.h"

namespace Trel {
namespace {

using test_support::http_call;
using test_support::http_exchange;
using test_support::http_parse;

// A server with a few routes that echo what they were given.
class HttpServerTest : public ::testing::Test {
 protected:
  // Routes go in before each test body runs, so every test that calls start() serves the full set.
  void SetUp() override { add_routes(server_); }

  static void add_routes(http_server& server) {
    server.add_route(http_get, "/apps", [](const http_request& r, http_response& out) {
      // Each request field is joined with '|' so one body shows them all. For example, GET
      // /apps?a=1+2&b=%41 gives "apps|/apps|a=1+2&b=A|a=1+2&b=%41|1.1": query is percent-decoded
      // but keeps '+', and raw_query is untouched.
      out.body = "apps|" + r.path + "|" + r.query + "|" + r.raw_query + "|" + r.version;
    });
    server.add_route(http_post, "/echo", [](const http_request& r, http_response& out) { out.body = r.body; });
    // The leading '^' makes this a pattern route. captures[1] is the first group, the digits
    // between /user/ and /gameplayed/.
    server.add_route(http_get, "^/user/([0-9]+)/gameplayed/$",
                     [](const http_request& r, http_response& out) { out.body = r.captures[1]; });
    server.add_route(http_get, "/headers", [](const http_request& r, http_response& out) {
      // The lookup uses the lower-case name while clients send "X-Probe", so header names reach
      // handlers in lower case.
      auto found = r.headers.find("x-probe");
      out.body = found == r.headers.end() ? "none" : found->second;
    });
    // One route throws a std::exception and the next throws an int; both must turn into a 500.
    server.add_route(http_get, "/throw", [](const http_request&, http_response&) -> void {
      throw std::runtime_error("boom");
    });
    server.add_route(http_get, "/throwint", [](const http_request&, http_response&) -> void { throw 7; });
    server.add_route(http_get, "/status", [](const http_request& r, http_response& out) {
      // The status comes from the query through atoi. The reason "mine" is set only to show that
      // dispatch replaces it.
      out.status = std::atoi(r.query.c_str());
      out.reason = "mine";
    });
  }

  // Port 0 lets start() take any free port; tests read it back with port(). The 1024-byte cap is
  // what makes a 1025-byte POST get 413.
  http_server server_{0, [] {
                        http_server_options o;
                        o.max_body_size = 1024;
                        o.allowed_origins = {"https://www.pelmo.example"};
                        return o;
                      }()};
};

// Only method and path are set and the other fields stay default; that default version is what
// shows up as "1.1" in the /apps echo.
http_response dispatch(http_server& server, int method, std::string path) {
  http_request request;
  request.method = method;
  request.path = std::move(path);
  return server.dispatch(request);
}

// The path must equal a route exactly, with no trailing slash, no prefix and no percent-decoding
// (/app%73 misses). A known path with another method gets 405 rather than 404, and HEAD is not
// served by the GET route. A throw of any type gives 500 with an empty body.
TEST_F(HttpServerTest, DispatchDecidesByWholePathThenMethod) {
  struct row {
    int method;
    const char* path;
    int status;
    const char* reason;
    const char* body;
  };
  const row rows[] = {
      {http_get, "/apps", 200, "OK", "apps|/apps|||1.1"},
      {http_get, "/apps/", 404, "Not Found", ""},
      {http_get, "/x/apps", 404, "Not Found", ""},
      {http_get, "/app%73", 404, "Not Found", ""},
      {http_post, "/apps", 405, "Method Not Allowed", ""},
      {http_head, "/apps", 405, "Method Not Allowed", ""},
      {http_get, "/user/42/gameplayed/", 200, "OK", "42"},
      {http_get, "/user/x/gameplayed/", 404, "Not Found", ""},
      {http_get, "/throw", 500, "Internal Server Error", ""},
      {http_get, "/throwint", 500, "Internal Server Error", ""},
  };
  for (const auto& r : rows) {
    auto response = dispatch(server_, r.method, r.path);
    EXPECT_EQ(response.status, r.status) << r.path;
    EXPECT_EQ(response.reason, r.reason) << r.path;
    EXPECT_EQ(response.body, r.body) << r.path;
  }
}

// The reason always comes from the status table: 299 is not in it and gets an empty reason, never
// the handler's "mine".
TEST_F(HttpServerTest, ReasonComesFromTheTableWhateverTheHandlerWrote) {
  for (auto [query, status, reason] : {std::tuple{"204", 204, "No Content"}, std::tuple{"299", 299, ""},
                                       std::tuple{"413", 413, "Request Entity Too Large"}}) {
    http_request request;
    request.method = http_get;
    request.path = "/status";
    request.query = query;
    auto response = server_.dispatch(request);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.reason, reason);
  }
}

// A second GET "/a" replaces the first handler, while POST "/a" lives beside it. "^/broken/(" has
// an unclosed group, so it is not added at all, and its literal text is not matched as a plain
// path either: 404.
TEST(HttpServerRoutes, SecondRegistrationReplacesAndBadPatternIsLeftOut) {
  http_server server(0);
  server.add_route(http_get, "/a", [](const http_request&, http_response& out) { out.body = "first"; });
  server.add_route(http_get, "/a", [](const http_request&, http_response& out) { out.body = "second"; });
  server.add_route(http_post, "/a", [](const http_request&, http_response& out) { out.body = "post"; });
  server.add_route(http_get, "^/broken/(", [](const http_request&, http_response& out) { out.body = "x"; });
  EXPECT_EQ(dispatch(server, http_get, "/a").body, "second");
  EXPECT_EQ(dispatch(server, http_post, "/a").body, "post");
  EXPECT_EQ(dispatch(server, http_get, "/broken/(").status, 404);
}

// The pattern was registered first, so it takes "/p/x" ahead of the plain route.
// overlapping_routes reports the single pair as (plain path, pattern); "/q" overlaps nothing.
TEST(HttpServerRoutes, OverlappingPatternsAreReportedAndFirstRegisteredWins) {
  http_server server(0);
  server.add_route(http_get, "^/p/(.+)$", [](const http_request&, http_response& out) { out.body = "pattern"; });
  server.add_route(http_get, "/p/x", [](const http_request&, http_response& out) { out.body = "plain"; });
  server.add_route(http_get, "/q", [](const http_request&, http_response& out) { out.body = "q"; });
  EXPECT_EQ(dispatch(server, http_get, "/p/x").body, "pattern");
  EXPECT_EQ(dispatch(server, http_get, "/q").body, "q");
  auto overlaps = server.overlapping_routes();
  ASSERT_EQ(overlaps.size(), 1u);
  EXPECT_EQ(overlaps[0].first, "/p/x");
  EXPECT_EQ(overlaps[0].second, "^/p/(.+)$");
}

// Over the socket, replies that have a body get a trailing "\n": the /apps echo ends in "1.1\n"
// and a 404 has body "\n". OPTIONS, a '{', a bad %-escape or raw non-ASCII bytes in the query are
// answered before routing. The echoed version is 1.1 even for an HTTP/1.0 request. The POST body
// "a\0b" echoes only "a".
TEST_F(HttpServerTest, RepliesOverTheSocket) {
  ASSERT_TRUE(server_.start());
  int port = server_.port();
  ASSERT_NE(port, 0);
  struct row {
    std::string request;
    int status;
    std::string body;
  };
  const std::string close = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const row rows[] = {
      {"GET /apps" + close, 200, "apps|/apps|||1.1\n"},
      {"GET /apps?x" + close, 200, "apps|/apps|x|x|1.1\n"},
      {"GET /apps?a=1+2&b=%41" + close, 200, "apps|/apps|a=1+2&b=A|a=1+2&b=%41|1.1\n"},
      {"GET /apps/" + close, 404, "\n"},
      {"POST /apps" + close, 405, "\n"},
      {"OPTIONS /apps" + close, 501, ""},
      {"GET /apps?a={" + close, 400, ""},
      {"GET /apps?a=%zz" + close, 400, ""},
      {"GET /apps?a=\xc3\xa9" + close, 400, ""},
      {"GET /apps HTTP/1.0\r\n\r\n", 200, "apps|/apps|||1.1\n"},
      {"GET /throw" + close, 500, "\n"},
      {"GET /user/42/gameplayed/" + close, 200, "42\n"},
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 3\r\n\r\n" +
           std::string("a\0b", 3),
       200, "a\n"},
  };
  for (const auto& r : rows) {
    auto reply = http_parse(http_exchange(port, r.request));
    EXPECT_EQ(reply.status, r.status) << r.request;
    // The 501 and 400 replies are written before any route runs, so only their status is compared.
    if (r.status != 501 && r.status != 400) {
      EXPECT_EQ(reply.body, r.body) << r.request;
    }
  }
  // A HEAD reply has no body, so the reason is read from its status line instead.
  auto head = http_parse(http_exchange(port, "HEAD /apps" + close));
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.reason, "Method Not Allowed");
}

TEST_F(HttpServerTest, RepliesNameJsonAndForbidSniffing) {
  ASSERT_TRUE(server_.start());
  auto reply = http_call(server_.port(), "GET", "/apps");
  EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
}

// The reply headers in libevent's order and form: a time stamp on HTTP/1.1
// replies only, a length only where a body goes out.
TEST_F(HttpServerTest, ReplyHeadersComeInLibeventsOrderAndForm) {
  ASSERT_TRUE(server_.start());
  // Skips the status line, up to the first CRLF, then collects lines until the empty line that
  // ends the header block.
  auto header_lines = [](const std::string& raw) {
    std::vector<std::string> lines;
    std::size_t at = raw.find("\r\n") + 2;
    for (std::size_t end; (end = raw.find("\r\n", at)) != std::string::npos && end != at; at = end + 2) {
      lines.push_back(raw.substr(at, end - at));
    }
    return lines;
  };
  const std::string type = "Content-Type: application/json; charset=utf-8";
  const std::string nosniff = "X-Content-Type-Options: nosniff";
  // Date lines that match the time of the exchange are replaced with this fixed text, so rows can
  // compare them.
  const std::string date = "Date: <now>";
  struct row {
    std::string request;
    std::vector<std::string> headers;
  };
  const std::string close = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The length 17 is "apps|/apps|||1.1\n": 5+5+3+3+1 bytes. HTTP/1.0 without keep-alive gets
  // neither Date nor length nor Connection. 204, 304 and HEAD get no Content-Length, and the 405
  // has length 1 for its "\n".
  const row rows[] = {
      {"GET /apps" + close, {type, nosniff, date, "Content-Length: 17", "Connection: close"}},
      {"GET /apps HTTP/1.0\r\n\r\n", {type, nosniff}},
      {"GET /apps HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {type, nosniff, "Connection: keep-alive", "Content-Length: 17"}},
      {"GET /status?204" + close, {type, nosniff, date, "Connection: close"}},
      {"GET /status?304" + close, {type, nosniff, date, "Connection: close"}},
      {"HEAD /apps" + close, {type, nosniff, date, "Connection: close"}},
      {"POST /apps" + close, {type, nosniff, date, "Content-Length: 1", "Connection: close"}},
  };
  for (const auto& r : rows) {
    // Every second between before and after is formatted as libevent does, so a reply that crosses
    // a second boundary still matches.
    const std::time_t before = std::time(nullptr);
    // A kept-alive HTTP/1.0 connection stays open: the reply is read until the bound.
    auto lines = header_lines(http_exchange(server_.port(), r.request, 500));
    const std::time_t after = std::time(nullptr);
    for (auto& line : lines) {
      if (!line.starts_with("Date: ")) continue;
      for (std::time_t t = before; t <= after; ++t) {
        std::tm utc{};
        gmtime_r(&t, &utc);
        char text[50];
        evutil_date_rfc1123(text, sizeof text, &utc);
        if (line == std::string("Date: ") + text) line = date;
      }
    }
    EXPECT_EQ(lines, r.headers) << r.request;
  }
}

TEST_F(HttpServerTest, HandlersSeeRequestHeaders) {
  ASSERT_TRUE(server_.start());
  EXPECT_EQ(http_call(server_.port(), "GET", "/headers", {}, "X-Probe: seen\r\n").body, "seen\n");
}

// Each request is seen alone: nothing of the one before (headers, body,
// query, captures) shows in the next.
TEST_F(HttpServerTest, NothingOfARequestShowsInTheNext) {
  // Each pair of rows would show leftovers if state carried over: a header, a 1000-byte body, a
  // query, or an earlier capture.
  ASSERT_TRUE(server_.start());
  const int port = server_.port();
  struct row {
    const char* method;
    std::string target;
    std::string body;
    std::string headers;
    std::string reply;
  };
  const row rows[] = {
      {"GET", "/headers", "", "X-Probe: seen\r\n", "seen\n"},
      {"GET", "/headers", "", "", "none\n"},
      {"POST", "/echo", std::string(1000, 'b'), "", std::string(1000, 'b') + "\n"},
      {"POST", "/echo", "", "", "\n"},
      {"GET", "/apps?a=%41", "", "", "apps|/apps|a=A|a=%41|1.1\n"},
      {"GET", "/apps", "", "", "apps|/apps|||1.1\n"},
      {"GET", "/user/42/gameplayed/", "", "", "42\n"},
      {"GET", "/user/7/gameplayed/", "", "", "7\n"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(http_call(port, r.method, r.target, r.body, r.headers).body, r.reply) << r.method << " " << r.target;
  }
}

TEST_F(HttpServerTest, RefusesForeignHostAndOriginButServesLocalPrograms) {
  ASSERT_TRUE(server_.start());
  int port = server_.port();
  std::string local = "127.0.0.1:" + std::to_string(port);
  struct row {
    std::string host;
    std::string headers;
    int status;
  };
  const row rows[] = {
      {local, "", 200},
      {"localhost:" + std::to_string(port), "", 200},
      {"LOCALHOST", "", 200},
      {"[::1]:" + std::to_string(port), "", 200},
      {"evil.example", "", 403},
      {"evil.example:" + std::to_string(port), "", 403},
      {"127.0.0.1.evil.example", "", 403},
      {"localhost:99999", "", 403},
      {local, "Origin: https://evil.example\r\n", 403},
      {local, "Origin: null\r\n", 403},
      {local, "Origin: https://www.pelmo.example\r\n", 200},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(http_call(port, "GET", "/apps", {}, r.headers, r.host).status, r.status) << r.host << r.headers;
  }
  // The refusal happens before routing: a POST route is not run either.
  auto refused = http_call(port, "POST", "/echo", "x", "Origin: https://evil.example\r\n");
  EXPECT_EQ(refused.status, 403);
  // The body is only the "\n" of an empty reply, not "x", so the echo handler never ran.
  EXPECT_EQ(refused.body, "\n");
}

// The body cap is inclusive: 1025 bytes get 413 and 1024 get 200. A malformed request line and a
// 70000-byte header each get 400. The final 200 shows the server still answers after all of these.
TEST_F(HttpServerTest, BadInputGetsClearAnswersAndServingGoesOn) {
  ASSERT_TRUE(server_.start());
  int port = server_.port();
  EXPECT_EQ(http_call(port, "POST", "/echo", std::string(1025, 'x')).status, 413);
  EXPECT_EQ(http_call(port, "POST", "/echo", std::string(1024, 'x')).status, 200);
  EXPECT_EQ(http_parse(http_exchange(port, "NONSENSE\r\n\r\n")).status, 400);
  auto big = "GET /apps HTTP/1.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n";
  EXPECT_EQ(http_parse(http_exchange(port, big)).status, 400);
  EXPECT_EQ(http_call(port, "GET", "/throw").status, 500);
  EXPECT_EQ(http_call(port, "GET", "/apps").status, 200);
}

// The second server's start() must return false on the taken port while the first keeps answering.
TEST_F(HttpServerTest, TakenPortFailsAtStart) {
  ASSERT_TRUE(server_.start());
  http_server second(server_.port());
  EXPECT_FALSE(second.start());
  EXPECT_EQ(http_call(server_.port(), "GET", "/apps").status, 200);
}

// Calling stop() twice must do no harm; afterwards a connection yields an empty reply.
TEST_F(HttpServerTest, StopEndsServingAndCanBeRepeated) {
  ASSERT_TRUE(server_.start());
  int port = server_.port();
  server_.stop();
  server_.stop();
  EXPECT_EQ(http_exchange(port, "GET /apps HTTP/1.0\r\n\r\n"), "");
}

// The listening socket is on 127.0.0.1 only: the machine's other addresses
// refuse the connection.
TEST_F(HttpServerTest, OtherAddressesOfTheMachineAreRefused) {
  // Takes the first IPv4 address that is not loopback. The list is freed before a possible skip. A
  // connection to that address must yield nothing.
  ASSERT_TRUE(server_.start());
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::string other;
  for (ifaddrs* a = list; a != nullptr && other.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || http_is_loopback_peer(a->ifa_addr)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    other = text;
  }
  freeifaddrs(list);
  if (other.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  EXPECT_EQ(http_exchange(server_.port(), "GET /apps HTTP/1.0\r\n\r\n", 2000, other.c_str()), "");
}

// A program the client starts must not inherit the port or a connection.
TEST(HttpServerDescriptors, SocketsAreCloseOnExec) {
  // The route counts, from inside the server, open sockets other than descriptors 0–2 that lack
  // FD_CLOEXEC. It skips "." and ".." and the directory's own descriptor. The start value -1 makes
  // the test fail if the handler never ran.
  http_server server(0);
  std::atomic<int> inheritable{-1};
  server.add_route(http_get, "/fds", [&](const http_request&, http_response&) {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
      int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd == dirfd(dir) || fd < 3) continue;
      char target[256] = {};
      auto n = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1);
      // A readlink target beginning "socket:" marks the descriptor as a socket.
      if (n > 0 && std::string(target).rfind("socket:", 0) == 0 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++count;
    }
    closedir(dir);
    inheritable = count;
  });
  ASSERT_TRUE(server.start());
  // The test client's own socket is close-on-exec too, so any hit is the server's.
  EXPECT_EQ(http_call(server.port(), "GET", "/fds").status, 200);
  EXPECT_EQ(inheritable.load(), 0);
}

TEST(HttpGuard, LoopbackHostNames) {
  for (const char* good : {"127.0.0.1", "127.0.0.1:5222", "localhost", "LocalHost:1", "[::1]", "[::1]:65535"}) {
    EXPECT_TRUE(http_is_loopback_host(good)) << good;
  }
  for (const char* bad : {"", "127.0.0.2", "localhost.", "localhost:", "localhost:0", "localhost:65536",
                          "[::1", "[::2]", "[::1]x", "example.com", "127.0.0.1:80:80", "localhost:1a"}) {
    EXPECT_FALSE(http_is_loopback_host(bad)) << bad;
  }
}

// Requests are served from the target as libevent's lenient parser split it;
// the parts must then decide exactly as its strict parser would on the whole.
TEST(HttpGuard, TargetPartsConformExactlyWhenTheStrictParserAccepts) {
  // For each target that libevent's lenient parser accepts, the split path, query and fragment
  // must conform exactly when the strict parser accepts the whole target.
  const std::string targets[] = {
      "/apps", "/apps?x", "/apps?a=1+2&b=%41", "/a?b?c", "/a#f", "/a#f?g", "/a#f#g", "/a?q#f", "/%41%7e",
      "/%4", "/%zz", "/%", "/a%2", "/a?%", "/a?b=%4g", "/a#%zz", "/a b", "/a?b c", "/{", "/a?a={", "/a#}",
      "/\xc3\xa9", "/a?\xc3\xa9", "/a\"b", "/a|b", "/a\\b", "/a^b", "/a`b", "/a<b>", "/-._~!$&'()*+,;=:@/",
      "/a?-._~!$&'()*+,;=:@/?", "http://127.0.0.1:5222/apps?x", "//host/apps", "", "?x", "#x", "/a:b", "a:b",
      "/a@b", "/a[b]", "/a?[", "/a\x7f", "/a\x01", std::string("/a\0b", 3)};
  for (const std::string& target : targets) {
    evhttp_uri* lenient = evhttp_uri_parse_with_flags(target.c_str(), EVHTTP_URI_NONCONFORMANT);
    if (lenient == nullptr) continue;  // libevent answers 400 before a route is asked
    evhttp_uri* strict = evhttp_uri_parse(target.c_str());
    EXPECT_EQ(http_uri_parts_conform(evhttp_uri_get_path(lenient), evhttp_uri_get_query(lenient),
                                     evhttp_uri_get_fragment(lenient)),
              strict != nullptr)
        << target;
    if (strict != nullptr) evhttp_uri_free(strict);
    evhttp_uri_free(lenient);
  }
}

}  // namespace
}  // namespace Trel
