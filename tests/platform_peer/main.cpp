// platform_peer set-key <file> <root> <key> <name> <value>   exit 0 when stored
// platform_peer get-key <file> <root> <key> <name>           prints the value; exit 3 when missing
// platform_peer send <class> <bytes>                         pings, asks 0x8823, copies the bytes (and a zero)
// platform_peer exit <code>                                  exits with the code
#include "platform/key_store.h"
#include "platform/window_endpoint.h"
#include "tests/support/program_usage.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kUsage[] =
    "usage: platform_peer set-key <file> <root> <key> <name> <value>   exit 0 when stored\n"
    "       platform_peer get-key <file> <root> <key> <name>           prints the value; exit 3 when missing\n"
    "       platform_peer send <class> <bytes>                         pings, asks 0x8823, copies the bytes\n"
    "       platform_peer exit <code>                                  exits with the code\n"
    "Another process for the platform tests: a key store user, a window endpoint caller.\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::asked_for_usage(argc, argv, kUsage)) return 0;
  if (argc < 2) return 64;
  std::string cmd = argv[1];
  if (cmd == "set-key" && argc == 7) {
    platform::key_store store(argv[2]);
    auto r = store.set(argv[3], argv[4], argv[5], argv[6]);
    return r == platform::key_store::write_result::written || r == platform::key_store::write_result::unchanged ? 0 : 1;
  }
  if (cmd == "get-key" && argc == 6) {
    platform::key_store store(argv[2]);
    auto v = store.get(argv[3], argv[4], argv[5]);
    if (!v) return 3;
    std::fwrite(v->data(), 1, v->size(), stdout);
    return 0;
  }
  if (cmd == "send" && argc == 4) {
    auto window = platform::find_window(argv[2]);
    if (!window) return 2;
    auto ping = platform::send_message_timeout(*window, 0x87F2, 0, 0);
    auto port = platform::send_message_timeout(*window, 0x8823, 0, 0);
    std::string bytes = argv[3];
    bytes.push_back('\0');
    auto copied = platform::send_copy_data(*window, 0, bytes);
    std::printf("ping %lld port %lld copy %lld\n", static_cast<long long>(ping.value_or(-1)),
                static_cast<long long>(port.value_or(-1)), static_cast<long long>(copied.value_or(-1)));
    return 0;
  }
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  return 64;
}
