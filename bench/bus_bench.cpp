// links: foundation
// The message bus: a call's round trip, and posted events from post to
// delivery with one and with eight posting threads.
#include "foundation/message_bus.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace bus = Trel::bus;

void BM_CallRoundTrip(benchmark::State& state) {
  bus::ravo_bus b;
  bus::register_handler<kGetApp>(b, [](unsigned long long id, bool force) {
    return force ? std::string("{\"result\":1}") : std::string(id % 2 ? "{}" : "[]");
  });
  unsigned long long id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bus::call<kGetApp>(b, ++id, false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallRoundTrip);

// Counts deliveries and wakes the measuring thread when a round is complete.
class delivery_counter {
 public:
  void expect(std::size_t n) {
    std::lock_guard lock(mutex_);
    target_ = n;
    delivered_.store(0);
  }
  void delivered() {
    if (delivered_.fetch_add(1, std::memory_order_relaxed) + 1 == target_) {
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return delivered_.load() >= target_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<std::size_t> delivered_{0};
  std::size_t target_ = 0;
};

// Each round: `posters` threads post `per_poster` events each; the round ends
// when the last event has been delivered.
void BM_PostToDelivery(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  const int per_poster = 20000 / posters;
  const std::size_t per_round = std::size_t(posters) * per_poster;

  bus::ravo_bus b;
  delivery_counter counter;
  bus::subscribe<kAppQuit>(b, [&](unsigned long long) { counter.delivered(); }, "AAA");

  for (auto _ : state) {
    counter.expect(per_round);
    std::vector<std::jthread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&b, per_poster] {
        for (int i = 0; i < per_poster; ++i) bus::post<kAppQuit>(b, static_cast<unsigned long long>(i));
      });
    }
    threads.clear();  // joins
    counter.wait();
  }
  state.SetItemsProcessed(state.iterations() * per_round);
  state.counters["workers"] = static_cast<double>(b.pool().worker_count());
}
BENCHMARK(BM_PostToDelivery)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
