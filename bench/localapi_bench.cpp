// links: core localapi foundation webapi platform
//
// The local API's routes with their real handlers against a bare libevent
// evhttp server that answers the same bytes, both loaded by wrk (16
// connections, loopback) in the same run; plus the route lookup and the cost
// of raising a UI event.
//
//   build/bench/localapi_bench --benchmark_filter=Wrk
//
// To load the servers and wrk on separate cores, pin the bench and name
// wrk's cores: RAVO_BENCH_WRK_CPUS=4-7 taskset -c 2,3 build/bench/localapi_bench
//
// Counters: rps (requests per second) and p99_ms (99th percentile latency).

#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "core/settings_platform.h"
#include "core/user_settings_manager.h"
#include "foundation/http_server.h"
#include "foundation/log.h"
#include "foundation/message_bus.h"
#include "localapi/broadcast_station.h"
#include "localapi/local_http_server.h"
#include "localapi/route_table.h"
#include "platform/known_folders.h"
#include "tests/support/http_test_client.h"
#include "webapi/hardware_info.h"

namespace {

namespace fs = std::filesystem;

constexpr int kConnections = 16;
constexpr const char* kDuration = "3s";

struct wrk_result {
  double rps = 0;
  double p99_ms = 0;
  bool ok = false;
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

wrk_result run_wrk(int port, const std::string& path) {
  std::string command = "wrk -t2 -c" + std::to_string(kConnections) + " -d" + kDuration +
                        " --latency http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  if (const char* cpus = std::getenv("RAVO_BENCH_WRK_CPUS"); cpus && *cpus)
    command = "taskset -c " + std::string(cpus) + " " + command;
  wrk_result result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char line[512];
  static const std::regex p99(R"(^\s*99%\s+([0-9.]+)(us|ms|s)\s*$)");
  static const std::regex rps(R"(^Requests/sec:\s+([0-9.]+))");
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    std::smatch m;
    if (std::regex_search(text, m, p99)) result.p99_ms = to_ms(std::stod(m[1]), m[2]);
    if (std::regex_search(text, m, rps)) {
      result.rps = std::stod(m[1]);
      result.ok = true;
    }
  }
  pclose(pipe);
  return result;
}

void report(benchmark::State& state, const wrk_result& r) {
  if (!r.ok) state.SkipWithError("wrk did not run");
  state.counters["rps"] = r.rps;
  state.counters["p99_ms"] = r.p99_ms;
}

// The parts behind the routes measured, as the client core has them: the
// version of a stamped program of this program's size (its stamp at the end,
// the farthest a reader has to look), the settings of a user with a home of
// their own who has run the client before.
class RealHandlers {
 public:
  RealHandlers() : bus_(1) {
    home_ = fs::temp_directory_path() / ("ravo-localapi-bench-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "data");
    ::setenv("HOME", home_.c_str(), 1);
    program_ = (home_ / "Ravo").string();
    fs::copy_file(platform::executable_path(), program_, fs::copy_options::overwrite_existing);
    std::ofstream(program_, std::ios::binary | std::ios::app) << "\x01RavoFileVersion=3.6.10.0\x02";
    Trel::bus::register_handler<kGetVersion>(
        bus_, [program = program_] { return Trel::CLocalConfigure::GetFileVersion(program); });
    settings_ = std::make_unique<UserSettingsManager>(
        UserSettingsManager::Places{home_ / "data", home_.string() + "/"}, std::make_shared<SystemLibraryVolumes>(),
        std::make_shared<NoPasswordBox>());
    // A returning user's start: the settings file written by an earlier run.
    settings_->Init();
    settings_->Load();
    settings_->RegisterMessageHandlers(bus_);
  }
  ~RealHandlers() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Trel::bus::ravo_bus& bus() { return bus_; }

 private:
  // No password is remembered in the bench.
  struct NoPasswordBox : PasswordBox {
    bool Protect(const std::string&, std::string&) override { return false; }
    bool IsProtected(const std::string&) override { return false; }
    bool Unprotect(const std::string&, std::string&) override { return false; }
  };

  Trel::bus::ravo_bus bus_;
  fs::path home_;
  std::string program_;
  std::unique_ptr<UserSettingsManager> settings_;
};

// The local API answering `path` through its real handler. The reply it
// gives is kept for the bare server.
std::string& reply_of(const std::string& path) {
  static std::map<std::string, std::string> replies;
  return replies[path];
}

void BM_WrkLocalApi(benchmark::State& state, const char* path) {
  Trel::log::set_level(Trel::log::level::error);
  RealHandlers handlers;
  LocalHttpServer api(0, handlers.bus());
  if (!api.Init()) return state.SkipWithError("cannot listen");
  const auto first = Trel::testing::http_call(api.bound_port(), "GET", path);
  if (first.status != 200) return state.SkipWithError("the route does not answer");
  reply_of(path) = first.body;
  wrk_result r;
  for (auto _ : state) r = run_wrk(api.bound_port(), path);
  report(state, r);
}
BENCHMARK_CAPTURE(BM_WrkLocalApi, version, "/version")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrkLocalApi, settings, "/settings")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bare evhttp server giving the local API's reply bytes and headers for the
// same path (run after the local API's benchmark of that path).
void BM_WrkBareEvhttp(benchmark::State& state, const char* path) {
  const std::string& body = reply_of(path);
  if (body.empty()) return state.SkipWithError("run with the local API's benchmark of the path");
  evthread_use_pthreads();
  event_base* base = event_base_new();
  evhttp* http = evhttp_new(base);
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, "127.0.0.1", 0);
  if (bound == nullptr) return state.SkipWithError("cannot listen");
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &size);
  evhttp_set_gencb(
      http,
      [](evhttp_request* request, void* text) {
        const auto* reply = static_cast<const std::string*>(text);
        evbuffer* out = evbuffer_new();
        evbuffer_add(out, reply->data(), reply->size());
        evkeyvalq* headers = evhttp_request_get_output_headers(request);
        evhttp_add_header(headers, "Content-Type", "application/json; charset=utf-8");
        evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
        evhttp_send_reply(request, 200, "OK", out);
        evbuffer_free(out);
      },
      const_cast<std::string*>(&body));
  std::thread loop([base] { event_base_dispatch(base); });
  wrk_result r;
  for (auto _ : state) r = run_wrk(ntohs(address.sin_port), path);
  event_base_loopexit(base, nullptr);
  loop.join();
  evhttp_free(http);
  event_base_free(base);
  report(state, r);
}
BENCHMARK_CAPTURE(BM_WrkBareEvhttp, version, "/version")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrkBareEvhttp, settings, "/settings")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Route lookup over the whole table: a plain path registered late, and a
// pattern route.
void BM_Dispatch(benchmark::State& state, const char* path) {
  Trel::bus::ravo_bus bus(1);
  Trel::http_server server(0);
  for (auto& r : localapi::build_route_table({bus, std::string(41, 'A'), std::string(41, 'B')})) {
    server.add_route(r.method, r.pattern, std::move(r.handler));
  }
  Trel::http_request request;
  request.method = Trel::http_get;
  request.path = path;
  for (auto _ : state) benchmark::DoNotOptimize(server.dispatch(request));
}
BENCHMARK_CAPTURE(BM_Dispatch, plain_late_route, "/appquit");
BENCHMARK_CAPTURE(BM_Dispatch, pattern_route, "/user/42/gameplayed/");
BENCHMARK_CAPTURE(BM_Dispatch, unknown_path, "/nothing/here");

// Raising one event with n listeners registered: the raising thread only queues.
void BM_BroadcastRaise(benchmark::State& state) {
  Trel::log::set_level(Trel::log::level::error);
  Trel::bus::ravo_bus bus(1);
  struct : broadcast_station::push_sender {
    void send(const std::string&, const std::string&) override {}
  } nowhere;
  broadcast_station::parts parts;
  parts.sender = &nowhere;
  broadcast_station station(parts, bus);
  for (int i = 0; i < state.range(0); ++i) station.add_listener("http://127.0.0.1:" + std::to_string(7000 + i));
  for (auto _ : state) station.broadcast("/appQuit", R"({"app":{"id":100001}})");
  station.drain();
}
BENCHMARK(BM_BroadcastRaise)->Arg(1)->Arg(10);

}  // namespace
