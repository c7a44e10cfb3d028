// links: core localapi foundation webapi platform
//
// The local API's routes with their real handlers side by side with a bare
// libevent evhttp server that answers the same bytes and headers: wrk (16
// keep-alive connections, loopback) loads one, then the other, for a few
// rounds in the same run, and the medians and the ratio are reported; plus
// the route lookup and the cost of raising a UI event.
//
//   build/bench/localapi_bench --benchmark_filter=Wrk
//
// To load the servers and wrk on separate cores, pin the bench and name
// wrk's cores: RAVO_BENCH_WRK_CPUS=4-7 taskset -c 2,3 build/bench/localapi_bench
// RAVO_BENCH_ROUNDS sets the number of rounds (3). RAVO_BENCH_BUSY=n runs n
// busy loops in the bench while the servers are loaded, on the bench's cores
// (a machine busy with other work: RAVO_BENCH_BUSY=2 taskset -c 2,3 ...).
//
// Counters: rps, p99_ms and cpu_us (the server thread's run time per
// request) of the local API, bare_rps, bare_p99_ms and bare_cpu_us of the
// bare server (medians over the rounds), ratio (median of the rounds' rps
// ratios, local API over bare) and cpu_ratio (bare's run time per request
// over the local API's: the rps ratio of two saturated servers, less
// disturbed by other load on the machine), best_cpu_ratio (the same for
// each server's least run time per request over the rounds: on a shared
// machine, the round least disturbed). Each round is also printed on stderr.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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
  double requests = 0;
  double cpu_us = 0;  // of the server's thread per request
  bool ok = false;
};

// Time a thread of this process has run, from the scheduler's account: a
// server's cost per request that other load on the machine changes little.
double thread_cpu_ns(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

// The thread of this process with the given name (the HTTP server core names its loop).
pid_t thread_named(const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

wrk_result run_wrk(int port, const std::string& path, pid_t server_thread = 0, const char* duration = kDuration) {
  std::string command = "wrk -t2 -c" + std::to_string(kConnections) + " -d" + duration +
                        " --latency http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  if (const char* cpus = std::getenv("RAVO_BENCH_WRK_CPUS"); cpus && *cpus)
    command = "taskset -c " + std::string(cpus) + " " + command;
  wrk_result result;
  const double cpu_before = server_thread ? thread_cpu_ns(server_thread) : 0;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char line[512];
  static const std::regex p99(R"(^\s*99%\s+([0-9.]+)(us|ms|s)\s*$)");
  static const std::regex rps(R"(^Requests/sec:\s+([0-9.]+))");
  static const std::regex requests(R"(^\s*([0-9]+) requests in)");
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    std::smatch m;
    if (std::regex_search(text, m, p99)) result.p99_ms = to_ms(std::stod(m[1]), m[2]);
    if (std::regex_search(text, m, requests)) result.requests = std::stod(m[1]);
    if (std::regex_search(text, m, rps)) {
      result.rps = std::stod(m[1]);
      result.ok = true;
    }
  }
  pclose(pipe);
  if (server_thread && result.requests > 0)
    result.cpu_us = (thread_cpu_ns(server_thread) - cpu_before) / 1000 / result.requests;
  return result;
}

// The parts behind the routes measured, as the client core has them: the
// version of a stamped program of this program's size (its stamp at the end,
// the farthest a reader has to look), the settings of a user with a home of
// their own who has run the client before, or who runs it for the first time
// (no setting.json yet: the defaults are written at start).
class RealHandlers {
 public:
  explicit RealHandlers(bool first_run) : bus_(1) {
    home_ = fs::temp_directory_path() / ("ravo-localapi-bench-" + std::to_string(::getpid()));
    fs::remove_all(home_);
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
    settings_->Init();
    // A returning user's start: the settings file written by an earlier run.
    if (!first_run) settings_->Load();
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

// A bare evhttp server on a thread of its own, giving `body` with the local
// API's headers for every request.
class BareServer {
 public:
  explicit BareServer(std::string body) : body_(std::move(body)) {
    evthread_use_pthreads();
    base_ = event_base_new();
    http_ = evhttp_new(base_);
    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_, "127.0.0.1", 0);
    if (bound == nullptr) return;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    evhttp_set_gencb(http_, &BareServer::answer, &body_);
    std::promise<pid_t> started;
    auto tid = started.get_future();
    loop_ = std::thread([base = base_, &started] {
      // Named, so that a profile of the bench tells the two servers apart.
      pthread_setname_np(pthread_self(), "bare-server");
      started.set_value(::gettid());
      event_base_dispatch(base);
    });
    thread_ = tid.get();
  }
  ~BareServer() {
    event_base_loopexit(base_, nullptr);
    if (loop_.joinable()) loop_.join();
    evhttp_free(http_);
    event_base_free(base_);
  }
  int port() const { return port_; }
  pid_t thread() const { return thread_; }

 private:
  static void answer(evhttp_request* request, void* text) {
    const auto* reply = static_cast<const std::string*>(text);
    evbuffer* out = evbuffer_new();
    evbuffer_add(out, reply->data(), reply->size());
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", "application/json; charset=utf-8");
    evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
    evhttp_send_reply(request, 200, "OK", out);
    evbuffer_free(out);
  }

  std::string body_;
  event_base* base_ = nullptr;
  evhttp* http_ = nullptr;
  int port_ = 0;
  pid_t thread_ = 0;
  std::thread loop_;
};

// Busy loops on the cores the bench may use, for as long as the object lives.
class BusyLoops {
 public:
  BusyLoops() {
    const char* text = std::getenv("RAVO_BENCH_BUSY");
    for (int i = 0, n = text ? std::atoi(text) : 0; i < n; ++i) {
      loops_.emplace_back([](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "busy-loop");
        while (!stop.stop_requested()) {
        }
      });
    }
  }

 private:
  std::vector<std::jthread> loops_;
};

int rounds() {
  const char* text = std::getenv("RAVO_BENCH_ROUNDS");
  int n = text ? std::atoi(text) : 3;
  return n > 0 ? n : 3;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The local API answering `path` through its real handler, and the bare
// server answering its reply bytes, loaded in turn (which goes first
// alternates from round to round).
void BM_WrkVersusBare(benchmark::State& state, const char* path, bool first_run) {
  Trel::log::set_level(Trel::log::level::error);
  RealHandlers handlers(first_run);
  LocalHttpServer api(0, handlers.bus());
  if (!api.Init()) return state.SkipWithError("cannot listen");
  const auto first = test_support::http_call(api.bound_port(), "GET", path);
  if (first.status != 200) return state.SkipWithError("the route does not answer");
  BareServer bare(first.body);
  if (bare.port() == 0) return state.SkipWithError("the bare server cannot listen");
  const pid_t api_thread = thread_named("http-server");
  std::vector<double> rps, p99, cpu, bare_rps, bare_p99, bare_cpu, ratio, cpu_ratio;
  // Not measured: the first load of a server pays for what the kernel and
  // the allocator set up once (socket buffers, heap).
  BusyLoops load;
  run_wrk(api.bound_port(), path, 0, "1s");
  run_wrk(bare.port(), path, 0, "1s");
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      wrk_result ours, theirs;
      if (round % 2 == 0) {
        ours = run_wrk(api.bound_port(), path, api_thread);
        theirs = run_wrk(bare.port(), path, bare.thread());
      } else {
        theirs = run_wrk(bare.port(), path, bare.thread());
        ours = run_wrk(api.bound_port(), path, api_thread);
      }
      if (!ours.ok || !theirs.ok) return state.SkipWithError("wrk did not run");
      rps.push_back(ours.rps);
      p99.push_back(ours.p99_ms);
      cpu.push_back(ours.cpu_us);
      bare_rps.push_back(theirs.rps);
      bare_p99.push_back(theirs.p99_ms);
      bare_cpu.push_back(theirs.cpu_us);
      ratio.push_back(ours.rps / theirs.rps);
      if (ours.cpu_us > 0) cpu_ratio.push_back(theirs.cpu_us / ours.cpu_us);
      std::fprintf(stderr,
                   "%s%s round %d: local API %.0f req/s p99 %.2f ms %.2f us/req, "
                   "bare %.0f req/s p99 %.2f ms %.2f us/req, ratio %.3f, cpu ratio %.3f\n",
                   path, first_run ? " (first run)" : "", round + 1, ours.rps, ours.p99_ms, ours.cpu_us, theirs.rps,
                   theirs.p99_ms, theirs.cpu_us, ours.rps / theirs.rps,
                   ours.cpu_us > 0 ? theirs.cpu_us / ours.cpu_us : 0.0);
    }
  }
  state.counters["rps"] = median(rps);
  state.counters["p99_ms"] = median(p99);
  state.counters["cpu_us"] = median(cpu);
  state.counters["bare_rps"] = median(bare_rps);
  state.counters["bare_p99_ms"] = median(bare_p99);
  state.counters["bare_cpu_us"] = median(bare_cpu);
  state.counters["ratio"] = median(ratio);
  state.counters["cpu_ratio"] = median(cpu_ratio);
  // Each server's least disturbed round: the cost of its own work.
  if (!cpu.empty() && *std::min_element(cpu.begin(), cpu.end()) > 0) {
    state.counters["best_cpu_ratio"] =
        *std::min_element(bare_cpu.begin(), bare_cpu.end()) / *std::min_element(cpu.begin(), cpu.end());
  }
}
BENCHMARK_CAPTURE(BM_WrkVersusBare, version, "/version", false)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrkVersusBare, settings, "/settings", false)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WrkVersusBare, settings_first_run, "/settings", true)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
