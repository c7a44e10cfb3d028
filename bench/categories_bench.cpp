// links: library foundation webapi
//
// The category replies with 1,000 apps in the library: "/tags" (kGetTags)
// sorts every known app and writes every app's JSON on each call, and
// "/sortfliterapps" (kSortFilterApps, name_desc / all) does the same for the
// sorted list. Each repetition is one call; the median and p99 are of calls.
//
//   build/bench/categories_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/message_bus.h"
#include "library/product_library.h"
#include "library/user_classification_apps.h"

namespace {

constexpr int kApps = 1000;

std::string AppList(int count) {
  std::string text = R"({"result":[{"name":"all","apps":[)";
  for (int i = 0; i < count; ++i) {
    if (i) text += ",";
    text += R"({"gameId":)" + std::to_string(1000000 + i) + R"(,"shortName":"Game number )" +
            std::to_string((i * 7919) % count) + R"(","projectName":"Game)" + std::to_string(i) +
            R"(","torrentUrl":"https://cdn.example/t/1.torrent","iconImage":"https://cdn.example/i.png",)"
            R"("appVersion":"1.0.2","packageId":77,"packageSizeMB":1500,"installSizeMB":3000})";
  }
  return text + "]}]}";
}

struct Fixture {
  Trel::bus::ravo_bus bus{1};
  ProductLibrary library{{}, bus};
  std::unique_ptr<UserClassificationApps> categories;
  Fixture() {
    Trel::log::set_stderr(false);
    library.ReplaceApps(AppList(kApps));
    UserClassificationApps::Parts h;
    h.library = &library;
    categories = std::make_unique<UserClassificationApps>(h, bus);
    for (int i = 0; i < kApps; ++i) {
      const auto id = static_cast<std::uint64_t>(1000000 + i);
      categories->TagApp(UserClassificationApps::kGamesKey, id, false);
      if (i % 10 == 0) categories->CustomTagApp("group" + std::to_string(i % 7), id);
    }
  }
};

// One call per repetition, so the statistics are of single calls.
double P99(const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(static_cast<double>(s.size()) * 0.99))];
}

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void GetTags(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(Trel::bus::call<kGetTags>(f.bus));
}
BENCHMARK(GetTags)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->ComputeStatistics("p99", P99);

void SortFilterApps(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state)
    benchmark::DoNotOptimize(Trel::bus::call<kSortFilterApps>(f.bus, std::string("name_desc"), std::string("all")));
}
BENCHMARK(SortFilterApps)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(200)->ReportAggregatesOnly(true)->ComputeStatistics("p99", P99);

}  // namespace
