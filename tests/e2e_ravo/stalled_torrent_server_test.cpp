// The built client core with the platform's torrent server gone bad: it
// accepts and says nothing, stalls in the middle of a reply, trickles (below
// the fetch's speed floor, or above it, the body or the head), or never
// stops sending. The local API answers one request at a time, so while
// "/task" waits for the torrent every other caller waits too: the fetch must
// give up within its bounds, "/task" must answer that the torrent could not
// be fetched, and nothing of the torrent stays behind.

#include "tests/e2e_tasks/ravo_session.h"
#include "foundation/request.h"
#include "tests/support/http_test_client.h"
#include "tests/support/scripted_http_server.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// How a bad torrent server treats each connection; every connection is kept
// open until the server ends.
enum class Misbehaviour {
  kSilent,        // accepts, never reads, never answers
  kStallInBody,   // answers the head and a little of the body, then nothing
  kTrickle,       // answers the head, then one byte every half second
  kTrickleBody,   // answers the head, then 512 bytes every 100 ms (5 KiB/s), for a minute
  kTrickleHead,   // answers the status line, then a header line of 512 bytes every 100 ms
  kEndless,       // answers the head, then sends as fast as it is read, without end
};

test_support::http_script ScriptOf(Misbehaviour how) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-bittorrent\r\n";
  const std::string sized = head + "Content-Length: 1000000\r\n\r\n";
  switch (how) {
    case Misbehaviour::kSilent: return {.read_request = false};
    case Misbehaviour::kStallInBody: return {.head = sized, .chunk = std::string(100, 'd'), .chunks = 1};
    case Misbehaviour::kTrickle: return {.head = sized, .chunk = "d", .every = 500ms, .chunks = -1};
    case Misbehaviour::kTrickleBody:
      return {.head = sized, .chunk = std::string(512, 'd'), .every = 100ms, .chunks = 600};
    case Misbehaviour::kTrickleHead:
      return {.head = "HTTP/1.1 200 OK\r\n", .chunk = "X-Slow: " + std::string(502, 'h') + "\r\n", .every = 100ms,
              .chunks = 600};
    case Misbehaviour::kEndless: return {.head = head + "\r\n", .chunk = std::string(1 << 16, 'd'), .chunks = -1};
  }
  return {};
}

struct Case {
  const char* name;
  Misbehaviour how;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TorrentServerSession : public ravo_session::RavoSession {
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
  test_support::http_reply Call(const char* method, const std::string& target, const std::string& body,
                                std::chrono::milliseconds bound) {
    return test_support::http_call(port_, method, target, body, {}, "127.0.0.1", static_cast<int>(bound.count()));
  }
  test_support::http_reply CreateTask(std::chrono::milliseconds bound) {
    return Call("POST", "/task",
                fmt::format(R"({{"appId":{},"libraryFolder":"{}","version":""}})", kAppId, Library().string()), bound);
  }
};

class StalledTorrentServer : public TorrentServerSession, public ::testing::WithParamInterface<Case> {};

// At the time scale of a real deployment the fetch gives up after its stall
// time (10 s), its size limit or its whole time (15 s), whatever the server
// does, while a fetch without those bounds held every caller for a minute: a
// caller waiting behind "/task" is served within 16 s.
TEST_P(StalledTorrentServer, TaskAnswersThatTheTorrentFailedAndTheApiServesMeanwhile) {
  test_support::scripted_http_server server(ScriptOf(GetParam().how));
  Start(fmt::format(R"(,"TimeScale":1,"PackageDownloadUrl":"{}")", server.base_url()));

  auto task = std::async(std::launch::async, [&] { return CreateTask(60s); });
  ASSERT_TRUE(server.wait_for_request(20s)) << "the torrent was never asked for\n" << Log();

  const auto sent = std::chrono::steady_clock::now();
  const auto version = Call("GET", "/version", "", 60s);
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(version.status, 200) << Log();
  EXPECT_FALSE(version.body.empty());
  EXPECT_LT(waited, 16s) << "the local API was held past the fetch's bounds: \"/version\" waited "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n"
                         << Log();

  const auto created = task.get();
  EXPECT_EQ(created.status, 200) << Log();
  EXPECT_EQ(created.body, "4\n") << "the torrent could not be fetched";
  if (GetParam().how == Misbehaviour::kTrickleBody || GetParam().how == Misbehaviour::kTrickleHead) {
    EXPECT_GT(server.bytes_sent(), 20u * 1024) << "the server kept sending, faster than the stall floor";
    EXPECT_NE(Log().find("download of " + server.base_url()), std::string::npos) << "the failed fetch is logged";
  }
  if (GetParam().how == Misbehaviour::kEndless) {
    EXPECT_GT(server.bytes_sent(), Trel::kMaxDownloadBytes) << "the limit, not a time-out, ended it";
    EXPECT_LT(server.bytes_sent(), 2 * Trel::kMaxDownloadBytes) << "the fetch stopped reading at the limit";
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
                                           Case{"TrickleBody", Misbehaviour::kTrickleBody},
                                           Case{"TrickleHead", Misbehaviour::kTrickleHead},
                                           Case{"Endless", Misbehaviour::kEndless}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fetch's bound is per request: the local API answers one request at a
// time, so "/task" calls sent together behind a silent torrent server are
// answered one after another, and a request sent with them waits for the
// fetches before it. The reference says so: the waits add up.
using TorrentFetchWaits = TorrentServerSession;

TEST_F(TorrentFetchWaits, AddUpOverTaskCallsSentTogether) {
  EXPECT_NE(test_support::slurp(RAVO_LOCAL_API_DOC).find("the waits add up"), std::string::npos);
  test_support::http_script silent;
  silent.read_request = false;
  test_support::scripted_http_server server(silent);
  Start(fmt::format(R"(,"PackageDownloadUrl":"{}")", server.base_url()));
  // A fetch that receives nothing ends after the stall time, no sooner.
  const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(
      Trel::kDownloadStallTime * ravo_session::kTimeScale);
  constexpr int kCalls = 3;
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::future<std::chrono::steady_clock::duration>> tasks;
  for (int i = 0; i < kCalls; ++i) {
    tasks.push_back(std::async(std::launch::async, [&] {
      EXPECT_EQ(CreateTask(60s).body, "4\n") << Log();
      return std::chrono::steady_clock::now() - sent;
    }));
  }
  ASSERT_TRUE(server.wait_for_request(20s)) << "the torrent was never asked for\n" << Log();
  const auto version = Call("GET", "/version", "", 60s);
  const auto versionWaited = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(version.status, 200) << Log();
  std::chrono::steady_clock::duration last{};
  for (auto& task : tasks) last = std::max(last, task.get());
  // One after another they take kCalls stall times at the least (half of
  // one spared for the clocks' grain); side by side they would take one.
  EXPECT_GE(last, stall * (2 * kCalls - 1) / 2) << "the fetches ran one after another";
  EXPECT_GE(versionWaited, stall) << "\"/version\" waited behind a fetch";
}

}  // namespace
