// links: localapi foundation
//
// The local API against a bare libevent evhttp server that answers the same
// bytes, both loaded by wrk (16 connections, loopback) in the same run; plus
// the route lookup and the cost of raising a UI event.
//
//   build/bench/localapi_bench --benchmark_filter=Wrk
//
// Counters: rps (requests per second) and p99_ms (99th percentile latency).

#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "foundation/http_server.h"
#include "foundation/log.h"
#include "foundation/message_bus.h"
#include "localapi/broadcast_station.h"
#include "localapi/local_http_server.h"
#include "localapi/route_table.h"

namespace {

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

// The local API with "/version" answered from memory by a bus handler.
void BM_WrkLocalApiVersion(benchmark::State& state) {
  Trel::log::set_level(Trel::log::level::error);
  Trel::bus::ravo_bus bus(1);
  Trel::bus::register_handler<kGetVersion>(bus, [] { return std::string("1.0.0"); });
  LocalHttpServer api(0, bus);
  if (!api.Init()) return state.SkipWithError("cannot listen");
  wrk_result r;
  for (auto _ : state) r = run_wrk(api.bound_port(), "/version");
  report(state, r);
}
BENCHMARK(BM_WrkLocalApiVersion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bare evhttp server giving the same reply bytes and headers.
void BM_WrkBareEvhttp(benchmark::State& state) {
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
      [](evhttp_request* request, void*) {
        evbuffer* out = evbuffer_new();
        evbuffer_add(out, "1.0.0\n", 6);
        evkeyvalq* headers = evhttp_request_get_output_headers(request);
        evhttp_add_header(headers, "Content-Type", "application/json; charset=utf-8");
        evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
        evhttp_send_reply(request, 200, "OK", out);
        evbuffer_free(out);
      },
      nullptr);
  std::thread loop([base] { event_base_dispatch(base); });
  wrk_result r;
  for (auto _ : state) r = run_wrk(ntohs(address.sin_port), "/version");
  event_base_loopexit(base, nullptr);
  loop.join();
  evhttp_free(http);
  event_base_free(base);
  report(state, r);
}
BENCHMARK(BM_WrkBareEvhttp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
