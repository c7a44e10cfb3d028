// A stand-in for the user-interface program: started by the client core from
// its folder as ui/RavoLauncher, it asks the hidden window for the local API
// port, registers an event listener there, answers the keep-alive and prints
// every event it receives, one line each:
//
//   ui stand-in: listener http://127.0.0.1:40123
//   ui stand-in: event /cmdline {"app":{},"cmd":21}
//
// It ends when the client core's window is gone.

#include "foundation/http_server.h"
#include "platform/window_endpoint.h"
#include "tests/support/program_usage.h"
#include "webapi/net_visit.h"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr char kWindowClass[] = "SornRavoUIMainFrame";
constexpr std::uint32_t kPing = 0x87F2;
constexpr std::uint32_t kGetApiPort = 0x8823;
constexpr auto kAliveCheck = std::chrono::milliseconds(200);
constexpr char kUsage[] =
    "usage: ravo_ui_standin   (put in a client folder as ui/RavoLauncher)\n"
    "A stand-in for the user-interface program: asks the client core's hidden window\n"
    "for the local API port, registers a listener there, answers \"/palmus\" and prints\n"
    "\"ui stand-in: event <route> <body>\" for every push, until the window is gone.\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::asked_for_usage(argc, argv, kUsage)) return 0;
  auto window = platform::find_window(kWindowClass);
  auto port = window ? platform::send_message_timeout(*window, kGetApiPort, 0, 0) : std::nullopt;
  if (!port) {
    std::cerr << "ui stand-in: no client core window\n";
    return 1;
  }

  Trel::http_server listener(0);
  listener.add_route(Trel::http_post, "/palmus",
                     [](const Trel::http_request&, Trel::http_response& out) { out.body = R"({"result":"succeed"})"; });
  listener.add_route(Trel::http_post, "^.*$", [](const Trel::http_request& request, Trel::http_response&) {
    std::cout << "ui stand-in: event " << request.url << " " << request.body << std::endl;
  });
  if (!listener.start()) return 1;

  const std::string api = "http://127.0.0.1:" + std::to_string(*port);
  NetVisit visit;
  visit.post(api + "/listener", R"({"url":"http://127.0.0.1","port":)" + std::to_string(listener.port()) + "}");
  std::cout << "ui stand-in: listener http://127.0.0.1:" << listener.port() << std::endl;

  while (platform::send_message_timeout(*window, kPing, 0, 0, kAliveCheck * 5) == 1) {
    std::this_thread::sleep_for(kAliveCheck);
  }
  listener.stop();
  return 0;
}
