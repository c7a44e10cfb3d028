// The built client core with the platform's torrent server gone bad: it
// accepts and says nothing, stalls in the middle of a reply, trickles, or
// never stops sending. The local API answers one request at a time, so
// while "/task" waits for the torrent every other caller waits too: the
// fetch must give up within its bounds, "/task" must answer that the
// torrent could not be fetched, and nothing of the torrent stays behind.

#include "tests/e2e_tasks/ravo_session.h"
#include "foundation/request.h"
#include "tests/support/http_test_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <list>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// How a bad torrent server treats each connection.
enum class Misbehaviour {
  kSilent,        // accepts, never reads, never answers
  kStallInBody,   // answers the head and a little of the body, then nothing
  kTrickle,       // answers the head, then one byte every half second
  kEndless,       // answers the head, then sends as fast as it is read, without end
};

// A loopback server with one misbehaviour; every connection is kept open
// until the server ends.
class BadTorrentServer {
 public:
  explicit BadTorrentServer(Misbehaviour how) : how_(how) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
      throw std::runtime_error("cannot listen");
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~BadTorrentServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_);
  }

  std::uint64_t BytesSent() const { return sent_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool WaitForConnection(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, bound, [&] { return accepted_ > 0; });
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { Serve(fd); });
      std::lock_guard lock(mutex_);
      ++accepted_;
      seen_.notify_all();
    }
  }

  // Waits up to `ms` for the server's end; false once it came.
  bool Pause(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (stop_) return false;
      std::this_thread::sleep_for(10ms);
    }
    return !stop_;
  }

  bool Send(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && !stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    }
    return at == bytes.size();
  }

  // Reads the request's head, so that the client waits for the answer and
  // not for its request to go out.
  bool ReadHead(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return !stop_;
  }

  void Serve(int fd) {
    if (how_ != Misbehaviour::kSilent && ReadHead(fd)) {
      const std::string length =
          how_ == Misbehaviour::kEndless ? std::string() : "Content-Length: 1000000\r\n";
      if (Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-bittorrent\r\n" + length + "\r\n")) {
        switch (how_) {
          case Misbehaviour::kStallInBody:
            Send(fd, std::string(100, 'd'));
            break;
          case Misbehaviour::kTrickle:
            while (Send(fd, "d") && Pause(500)) {
            }
            break;
          case Misbehaviour::kEndless: {
            const std::string block(1 << 16, 'd');
            while (Send(fd, block)) {
            }
            break;
          }
          case Misbehaviour::kSilent:
            break;
        }
      }
    }
    while (Pause(50)) {
    }
    ::close(fd);
  }

  const Misbehaviour how_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread acceptor_;
  std::list<std::thread> connections_;  // touched by the acceptor, joined after it
  std::mutex mutex_;
  std::condition_variable seen_;
  int accepted_ = 0;
};

struct Case {
  const char* name;
  Misbehaviour how;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class StalledTorrentServer : public ravo_session::RavoSession, public ::testing::WithParamInterface<Case> {
 protected:
  static constexpr std::uint64_t kAppId = 10000777;

  fake::Reply AppReply(const std::string&) override {
    return fake::Reply::json(fmt::format(
        R"({{"resultCode":1,"result":{{"gameId":{},"packageId":777,"projectName":"Stalled","shortName":"Stalled",)"
        R"("torrentUrl":"Stalled.torrent","appVersion":"1.0.0.1","versionTime":1700000000,"packageSizeMB":1,)"
        R"("installSizeMB":1,"isSelfUpdate":0,"password":"","setupExePath":""}}}})",
        kAppId));
  }

  // One request on a connection of its own, waiting at most `bound` for the answer.
  test_support::http_reply Call(const std::string& method, const std::string& target, const std::string& body,
                                 std::chrono::milliseconds bound) {
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return test_support::http_parse(
        test_support::http_exchange(port_, request, static_cast<int>(bound.count())));
  }
};

// At the time scale of a real deployment the fetch gives up after its stall
// time (10 s) or its size limit, while a fetch without bounds held every
// caller for a minute; the waits below lie between the two.
TEST_P(StalledTorrentServer, TaskAnswersThatTheTorrentFailedAndTheApiServesMeanwhile) {
  BadTorrentServer server(GetParam().how);
  Start(fmt::format(R"(,"TimeScale":1,"PackageDownloadUrl":"{}")", server.base_url()));

  auto task = std::async(std::launch::async, [&] {
    return Call("POST", "/task",
                fmt::format(R"({{"appId":{},"libraryFolder":"{}","version":""}})", kAppId, Library().string()), 60s);
  });
  ASSERT_TRUE(server.WaitForConnection(20s)) << "the torrent was never asked for\n" << Log();

  const auto version = Call("GET", "/version", "", 20s);
  EXPECT_EQ(version.status, 200) << "the local API was held past the fetch's bounds\n" << Log();
  EXPECT_FALSE(version.body.empty());

  const auto created = task.get();
  EXPECT_EQ(created.status, 200) << Log();
  EXPECT_EQ(created.body, "4\n") << "the torrent could not be fetched";
  if (GetParam().how == Misbehaviour::kEndless) {
    EXPECT_GT(server.BytesSent(), Trel::kMaxDownloadBytes) << "the limit, not a time-out, ended it";
    EXPECT_LT(server.BytesSent(), 2 * Trel::kMaxDownloadBytes) << "the fetch stopped reading at the limit";
  }

  // Nothing half-fetched is left to be taken for a torrent later.
  const fs::path cache = Library() / "download/ceche" / std::to_string(kAppId);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(cache, ec))
    EXPECT_EQ(entry.path().string().find(".torrent"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Servers, StalledTorrentServer,
                         ::testing::Values(Case{"Silent", Misbehaviour::kSilent},
                                           Case{"StallInBody", Misbehaviour::kStallInBody},
                                           Case{"Trickle", Misbehaviour::kTrickle},
                                           Case{"Endless", Misbehaviour::kEndless}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
