// What the local API's reference (docs/local-api.md) says the client does,
// checked against the built Ravo: a signed-in user of the fake platform with
// one installed game, 1000001 "Star Harbor", in a category of the user's own,
// "Demo games", and in the favourites. Each row of the table is a request and
// what the reference says of its reply; every expected text must also stand in
// the reference word for word, so neither can change without the other.
// (Beside it, localapi/tests/local_api_document_test.cpp keeps the
// reference's list of routes equal to the route table.)

#include "platform/window_endpoint.h"
#include "tests/e2e_library/library_fixture.h"
#include "tests/support/http_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstring>

namespace {

using namespace library_e2e;
namespace fs = std::filesystem;

constexpr std::uint64_t kStarHarbor = 1000001;

std::string Reference() { return ReadFile(RAVO_LOCAL_API_DOC); }

struct LiveCheck {
  const char* method;
  std::string target;
  std::string body;
  int status;
  // Each "Name: value" must be a header of the reply, each text part of its body.
  std::vector<std::string> headers;
  std::vector<std::string> bodyHas;
};

// The keep-alive as the listener receives it.
struct KeepAlive {
  std::string contentType;
  std::string body;
};

class LocalApiReference : public LibraryEndToEnd {
 protected:
  void SetUp() override {
    LibraryEndToEnd::SetUp();
    fs::create_directories(apps_ / "StarHarbor/data");
    std::ofstream(apps_ / "StarHarbor/data/part1.pak") << "game data 1\n";
    std::ofstream(apps_ / ("app_" + std::to_string(kStarHarbor) + ".manifest"))
        << R"({"appid":1000001,"name":"Star Harbor","project":"StarHarbor","region":"CN","version":"1.0.2"})";
    Serve(kStarHarbor, GameObject(kStarHarbor, "Star Harbor", "StarHarbor"));
    listener_.add_route(Trel::http_post, "/palmus", [this](const Trel::http_request& r, Trel::http_response& out) {
      std::lock_guard lock(mutex_);
      const auto type = r.headers.find("content-type");
      keepAlives_.push_back({type == r.headers.end() ? "" : type->second, r.body});
      out.body = R"({"result":"succeed"})";
    });
    ASSERT_TRUE(listener_.start());
  }
  void TearDown() override {
    listener_.stop();
    LibraryEndToEnd::TearDown();
  }

  test_support::http_reply Call(const LiveCheck& c) { return test_support::http_call(port_, c.method, c.target, c.body); }

  std::vector<KeepAlive> KeepAlives() {
    std::lock_guard lock(mutex_);
    return keepAlives_;
  }

  Trel::http_server listener_{0};
  std::vector<KeepAlive> keepAlives_;
};

std::string HeaderLine(const test_support::http_reply& reply, const std::string& wanted) {
  std::string name = wanted.substr(0, wanted.find(':'));
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = reply.headers.find(lower);
  return it == reply.headers.end() ? "" : name + ": " + it->second;
}

// The window socket: each message, then what came back before the core closed the connection.
std::string WindowExchange(const std::vector<std::uint32_t>& messages) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string path = std::string(runtime ? runtime : "") + "/ravo/SornRavoUIMainFrame.window";
  platform::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
  timeval bound{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string sent;
  for (std::uint32_t message : messages) {
    const std::uint32_t magic = 0x31575652, length = 0;
    const std::uint64_t wparam = message == 0x0111 ? 105 : 0, lparam = 0;
    sent.append(reinterpret_cast<const char*>(&magic), 4).append(reinterpret_cast<const char*>(&message), 4);
    sent.append(reinterpret_cast<const char*>(&wparam), 8).append(reinterpret_cast<const char*>(&lparam), 8);
    sent.append(reinterpret_cast<const char*>(&length), 4);
  }
  if (::send(fd.get(), sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) return "not sent";
  std::string got;
  char buffer[64];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

std::int64_t Number(const std::string& bytes) {
  std::int64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

TEST_F(LocalApiReference, WhatTheReferenceSaysARunningClientDoes) {
  ASSERT_TRUE(StartAndWait()) << Output();
  Post("/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(listener_.port()) + "}");
  ASSERT_TRUE(Login()) << Output();
  // The category is made on a worker after the log-in: asked again until it holds the game.
  ASSERT_TRUE(Eventually([&] {
    return Post("/customtaggingapp", R"({"tag":"Demo games","appId":1000001})").find("\"id\":1000001") !=
           std::string::npos;
  })) << Output();

  // The download routes answer 503 until the start-up's last steps have
  // wired the task manager, which on a slow machine comes after the log-in.
  ASSERT_TRUE(Eventually([&] {
    return test_support::http_call(port_, "GET", "/recheckapptask?appId=1000001").status != 503;
  })) << Output();

  const std::string json = "Content-Type: application/json; charset=utf-8", nosniff = "X-Content-Type-Options: nosniff";
  const std::vector<LiveCheck> checks = {
      // Every reply is typed JSON, whatever it holds.
      {"GET", "/version", "", 200, {json, nosniff}, {}},
      {"POST", "/test", "", 200, {json, nosniff}, {}},
      {"GET", "/nosuch", "", 404, {json, nosniff}, {}},
      {"GET", "/runapp", "", 405, {}, {}},
      // libevent's own error page.
      {"GET", "/version?{", "", 400, {"Content-Type: text/html"}, {}},
      {"GET", "/recheckapptask?appId=1000001", "", 200, {}, {"{}\n"}},
      // A body given is the one the reference shows.
      {"POST", "/taggingapp", R"({"tag":"favorite","appId":1000001})", 200, {}, {R"([{"id":1000001,)"}},
      // Built-in categories go by key; the user's own by name.
      {"GET", "/tags", "", 200, {json}, {R"([{"name":"sf","apps":[{"id":1000001,)", R"({"name":"0","apps":[{"id":1000001,)",
                                         R"({"name":"Demo games","apps":[{"id":1000001,)",
                                         R"({"name":"hide11111111111111111111111111","apps":[]})",
                                         R"({"name":"unclassified000000000000000000","apps":[]})"}},
      {"GET", "/appTagsWithoutRecent", "", 200, {}, {R"({"name":"0","apps":[{"id":1000001,)"}},
      // "+" in a query is a blank; "%2B" is the "+".
      {"GET", "/tag?tag=Demo+games", "", 200, {}, {R"([{"id":1000001,)"}},
      {"GET", "/tag?tag=Demo%2Bgames", "", 200, {}, {"[]\n"}},
      // A built-in category by its key or by a display name.
      {"GET", "/tag?tag=0", "", 200, {}, {R"([{"id":1000001,)"}},
      {"GET", "/tag?tag=%E6%94%B6%E8%97%8F%E5%A4%B9", "", 200, {}, {R"([{"id":1000001,)"}},
      // The prerequisites' progress before any POST.
      {"GET", "/rediststask?appId=1000001", "", 200, {}, {"{\"result\":0}\n"}},
  };
  const std::string reference = Reference();
  for (const LiveCheck& c : checks) {
    const std::string request = std::string(c.method) + " " + c.target;
    const auto reply = Call(c);
    if (!c.body.empty()) {
      EXPECT_NE(reference.find(c.body), std::string::npos) << "the reference does not show the request " << c.body;
    }
    EXPECT_EQ(reply.status, c.status) << request << "\n" << reply.body;
    for (const std::string& header : c.headers) {
      EXPECT_EQ(HeaderLine(reply, header), header) << request;
      EXPECT_NE(reference.find("`" + header + "`"), std::string::npos) << "the reference does not say: " << header;
    }
    for (const std::string& text : c.bodyHas) {
      EXPECT_NE(reply.body.find(text), std::string::npos) << request << " gave:\n" << reply.body;
      // A text ending in the body's line feed stands in the reference without it.
      const std::string quoted = text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
      EXPECT_NE(reference.find(quoted), std::string::npos) << "the reference does not show: " << quoted;
    }
  }

  // The keep-alive: an empty form-encoded POST.
  ASSERT_TRUE(Eventually([&] { return !KeepAlives().empty(); })) << Output();
  const KeepAlive keepAlive = KeepAlives().front();
  EXPECT_EQ(keepAlive.body, "");
  EXPECT_EQ(keepAlive.contentType, "application/x-www-form-urlencoded");
  EXPECT_NE(reference.find("`Content-Type: application/x-www-form-urlencoded`"), std::string::npos);

  // The window socket answers one message per connection: the ping's 1, and
  // nothing for the port asked after it on the same connection.
  const std::string answer = WindowExchange({0x87F2, 0x8823});
  ASSERT_EQ(answer.size(), 8u);
  EXPECT_EQ(Number(answer), 1);
  EXPECT_EQ(WindowExchange({0x000F}).size(), 8u) << "a message that means nothing to the core is answered 0";
  EXPECT_NE(reference.find("one message per connection"), std::string::npos);
  // A quit message is not answered: the core ends first.
  auto ended = Exit(runs_.back().first);
  EXPECT_EQ(WindowExchange({0x0111}), "");
  EXPECT_EQ(ended.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(reference.find("`0x0111` (WM_COMMAND) with wParam 105"), std::string::npos);
}

}  // namespace
