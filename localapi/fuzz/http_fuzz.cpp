// Request parsing and dispatch of the local API under arbitrary bytes.
//
// The first input byte picks the way in: odd values send the rest as raw
// bytes over a loopback socket to a running server (libevent's parser, the
// guards, the reply path); even values split the rest into method, path,
// query and body and hand it straight to the route table (every route's
// value reading, without a socket per input). Bus messages are answered by
// fake handlers, some of which throw.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/http_server.h"
#include "foundation/message_bus.h"
#include "tests/support/http_test_client.h"
#include "localapi/local_http_server.h"
#include "localapi/route_table.h"

namespace {

struct fixture {
  Trel::bus::ravo_bus bus{1};
  Trel::http_server table{0};
  LocalHttpServer server{0, bus};

  fixture() {
    namespace bus_ = Trel::bus;
    bus_::register_handler<kGetApp>(bus, [](unsigned long long id, bool) { return std::to_string(id); });
    bus_::register_handler<kRunApp>(bus, [](unsigned long long id, SyncSaveFlag) {
      return id % 2 ? std::string() : std::string("{}");
    });
    bus_::register_handler<kAddAppLib>(bus, [](std::string path) -> int {
      if (path.size() > 3) throw std::runtime_error("refused");
      return 1;
    });
    bus_::register_handler<kGetAppLibs>(bus, [] { return std::string("[]"); });
    bus_::register_handler<kAddListener>(bus, [](std::string a) { return a; });
    bus_::register_handler<kTagApp>(bus, [](std::string tag, unsigned long long) { return tag; });
    for (auto& r : localapi::build_route_table({bus, std::string(41, 'A'), std::string(41, 'B')})) {
      table.add_route(r.method, r.pattern, std::move(r.handler));
    }
    if (!server.Init()) throw std::runtime_error("cannot listen");
  }
};

fixture& instance() {
  static fixture f;
  return f;
}

// Splits at the first NUL: the text before it, the rest after it.
std::string_view take(std::string_view& rest) {
  auto end = rest.find('\0');
  auto part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return part;
}

}  // namespace

// The relay routes start libcurl, whose TLS library keeps per-thread state
// of the server thread, which the process ends without joining: not a leak
// of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& f = instance();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    test_support::http_exchange(f.server.bound_port(), rest, 2000, "127.0.0.1", true);
    return 0;
  }
  Trel::http_request request;
  request.method = data[0] & 2 ? Trel::http_post : Trel::http_get;
  request.path = take(rest);
  request.raw_query = take(rest);
  request.query = request.raw_query;
  request.body = rest;
  auto response = f.table.dispatch(request);
  if (response.status == 200 && response.reason != "OK") __builtin_trap();
  return 0;
}
