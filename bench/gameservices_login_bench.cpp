// links: gameservices fake_platform webapi foundation
// The game services' share of a log-in with 200 installed apps against an
// info service that answers each request after the latency given (ms): the
// achievements of every app, the statistics, the game time, and the
// platinum submissions that the lists call for (every app here has all but
// its platinum achievement unlocked). Reports the time until the last
// platinum check is done, the time of the log-in step itself (login_step_ms)
// and the most threads the process had meanwhile. The log-in step asks one
// request after another (202 x latency at least); the platinum checks (a
// submission and a fresh list per app) run beside it on the component's one
// queue (400 x latency at least).
#include "gameservices/ravo_factory.h"
#include "gameservices/tests/info_service_fake.h"
#include "webapi/tests/platform_fixture.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using gameservices_test::InfoService;
constexpr std::uint64_t kRavoId = 7;
const std::string kUserId = "user-7";

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

void login_with_200_apps(benchmark::State& state) {
  const auto latency = std::chrono::milliseconds(state.range(0));
  test_support::temp_folder folder;
  fake::Options options;
  options.folder = folder.path() / "api";
  options.keys = webapi_test::test_keys();
  fake::FakePlatform api(options);
  webapi_test::install_settings(api.base_url(), "http://127.0.0.1:9", api.ca_file(),
                                R"(,"AchievementServiceUrl":")" + api.base_url() + "/\"");
  ClientRequest::SetCurrentSession(kRavoId, "login-token");
  InfoService info(api);
  std::vector<std::uint64_t> apps;
  for (std::uint64_t app = 1000; app < 1200; ++app) {
    apps.push_back(app);
    info.SetApps(kUserId, app, {{"A", 0, 1, true}, {"B", 1, 1, true}, {"P", 2, 1}});
  }
  info.SetLatency(latency);

  Trel::bus::ravo_bus bus{2};
  GameServicesContext context;
  context.bus = &bus;
  const gameservices_test::SignedInUser user(kRavoId, kUserId);
  const gameservices_test::ListedApps games(apps);
  context.user = &user;
  context.games = &games;
  RavoFactory factory(context);

  std::atomic<bool> sampling{true};
  std::atomic<int> peak{thread_count()};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int before = thread_count();
  double loginStep = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    factory.OnLogin();
    loginStep += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    static_cast<RavoAchievement*>(factory.GetAchievement())->WaitForPlatinumChecks();
  }
  state.counters["login_step_ms"] = loginStep / static_cast<double>(state.iterations());
  sampling = false;
  sampler.join();
  state.counters["threads_before"] = before;
  state.counters["threads_peak"] = peak.load();  // the sampler's own thread included
  state.counters["platinum_submitted"] = static_cast<double>(info.Bodies("/MyInfo/SubPlatinumAchi").size());
  state.counters["requests"] = static_cast<double>(info.Paths().size());
}

BENCHMARK(login_with_200_apps)->Arg(0)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
