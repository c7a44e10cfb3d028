/*
 * Tests window_server together with the client calls. The fixture provides a temporary home and a
 * procedure that records every message and answers two message numbers with fixed values. It also
 * provides pump_until, which turns the server's loop on the test thread while a client waits on
 * another thread or process. Clients need this because the procedure runs only when its owner
 * pumps. Cases cover a peer process, the owner-thread rule, a server that is never pumped, one
 * live window per class, refused class names and payloads, and signal and quit handling.
 */
#include "platform/window_endpoint.h"

#include "platform/tests/child_programs.h"

#include "platform/known_folders.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <atomic>
#include <future>
#include <thread>

namespace {
using namespace std::chrono_literals;

constexpr const char* kClass = "SornRavoUIMainFrame";

class WindowEndpoint : public ::testing::Test {
 protected:
  test_support::temp_home home;
  std::vector<platform::window_message> seen;
  // Message 0x87F2 gets 1 and 0x8823 gets 5222; every other message, WM_COPYDATA included, gets 0.
  // These are the numbers the peer prints.
  platform::window_procedure procedure = [this](const platform::window_message& m) -> std::int64_t {
    seen.push_back(m);
    switch (m.message) {
      case 0x87F2: return 1;
      case 0x8823: return 5222;
      default: return 0;
    }
  };

  // Pumps on this thread (the owner) until the future is ready; bounded.
  template <class T>
  T pump_until(platform::window_server& server, std::future<T>& f) {
    // Runs at most 3000 turns of up to 10ms each; the client can only finish while its messages
    // are served here.
    for (int turns = 0; turns < 3000 && f.wait_for(0s) != std::future_status::ready; ++turns) server.pump(10ms);
    return f.get();
  }
};

TEST_F(WindowEndpoint, AnotherProcessFindsTheWindowAndGetsAnswers) {
  platform::window_server server(kClass, procedure);
  ASSERT_TRUE(server.valid()) << server.error();
  // The peer is a separate program started from another thread, so its blocking sends get answers
  // while this thread pumps.
  auto peer = std::async(std::launch::async, [] { return test_support::run_peer({"send", kClass, "-runapp 42"}); });
  auto result = pump_until(server, peer);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "ping 1 port 5222 copy 0\n");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].message, platform::kWmCopyData);
  EXPECT_EQ(seen[2].data, std::string("-runapp 42\0", 11));
}

TEST_F(WindowEndpoint, ProcedureRunsOnTheOwnerThread) {
  std::thread::id ran_on;
  platform::window_server server(kClass, [&](const platform::window_message& m) {
    ran_on = std::this_thread::get_id();
    // Returning wparam + lparam, here 40 + 2, shows both arguments arrive intact.
    return static_cast<std::int64_t>(m.wparam + m.lparam);
  });
  auto answer = std::async(std::launch::async, [] {
    auto w = platform::find_window(kClass);
    return w ? platform::send_message_timeout(*w, 0x8000, 40, 2, 5s) : std::nullopt;
  });
  EXPECT_EQ(pump_until(server, answer), 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(WindowEndpoint, HungWindowMakesTheSenderGiveUp) {
  platform::window_server server(kClass, procedure);  // never pumped: hung
  auto window = platform::find_window(kClass);
  ASSERT_TRUE(window);
  // The unpumped server's socket takes the connection but never answers, so both sends give up
  // after 50ms and the procedure never runs.
  EXPECT_EQ(platform::send_message_timeout(*window, 0x87F2, 0, 0, 50ms), std::nullopt);
  EXPECT_EQ(platform::send_copy_data(*window, 0, "abc", 50ms), std::nullopt);
  EXPECT_TRUE(seen.empty());
}

TEST_F(WindowEndpoint, OneLiveWindowPerClassStaleOnesReplaced) {
  EXPECT_FALSE(platform::find_window(kClass));
  {
    platform::window_server first(kClass, procedure);
    ASSERT_TRUE(first.valid());
    platform::window_server second(kClass, procedure);
    EXPECT_FALSE(second.valid());
    EXPECT_FALSE(second.error().empty());
  }
  EXPECT_FALSE(platform::find_window(kClass));  // endpoint removed with its window

  // A socket file left by a crashed process does not count as a window.
  auto path = platform::runtime_folder() / (std::string(kClass) + ".window");
  {
    platform::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }  // closed, never unlinked
  ASSERT_TRUE(std::filesystem::exists(path));
  // find_window judges liveness by connecting, so a socket file with no listener does not count,
  // and the new server takes over its path.
  EXPECT_FALSE(platform::find_window(kClass));
  platform::window_server replacement(kClass, procedure);
  EXPECT_TRUE(replacement.valid()) << replacement.error();
  EXPECT_TRUE(platform::find_window(kClass));
}

TEST_F(WindowEndpoint, BadClassNamesAndClosedWindows) {
  for (const char* bad : {"", "../x", "a/b", "with space"}) {
    platform::window_server server(bad, procedure);
    EXPECT_FALSE(server.valid()) << bad;
    EXPECT_FALSE(platform::find_window(bad)) << bad;
  }
  platform::window_handle gone{home.root() / "run/ravo/Gone.window"};
  EXPECT_EQ(platform::send_message_timeout(gone, 1, 0, 0, 50ms), std::nullopt);
  platform::window_server server(kClass, procedure);
  auto w = platform::find_window(kClass);
  ASSERT_TRUE(w);
  // One byte over kMaxMessageBytes is refused by the sender before anything is sent.
  EXPECT_EQ(platform::send_copy_data(*w, 0, std::string(platform::kMaxMessageBytes + 1, 'x'), 50ms), std::nullopt);
}

TEST_F(WindowEndpoint, QuitEndsTheLoopAndSignalsCloseTheWindow) {
  platform::window_server server(kClass, procedure);
  ASSERT_TRUE(platform::window_server::close_on_termination_signals());
  // A closed terminal or a logout (SIGHUP) ends the program as kill and Ctrl+C do.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    seen.clear();
    ::raise(signal);
    // The signal reaches the procedure as a single WM_CLOSE on a later pump, not inside the
    // handler.
    for (int turns = 0; turns < 100 && seen.empty(); ++turns) server.pump(10ms);
    ASSERT_EQ(seen.size(), 1u) << strsignal(signal);
    EXPECT_EQ(seen[0].message, platform::kWmClose) << strsignal(signal);
  }

  std::thread stopper([&] { server.quit(); });
  server.run();  // returns once quit() is seen
  stopper.join();
  // After quit, pump returns false even with no wait.
  EXPECT_FALSE(server.pump(0ms));
}

}  // namespace
