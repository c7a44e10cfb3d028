// links: download platform foundation
// The install pipeline's unpack of one 7z package, as a game install runs it:
// the listing and its entry check, the unpack into a staging folder with the
// tool's percent read from its output, the rename into place. Run by
// bench/install_bench.sh, which times it beside a bare `7zz x`:
//
//   RAVO_BENCH_ARCHIVE=<package.7z> RAVO_BENCH_TARGET=<folder> install_bench
//
// RAVO_BENCH_PASSWORD gives the archive's password; RAVO_BENCH_TOOL the 7zz.

#include "download/seven_zip.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string Setting(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void BM_PipelineUnpack(benchmark::State& state) {
  const std::string archive = Setting("RAVO_BENCH_ARCHIVE");
  const fs::path target = Setting("RAVO_BENCH_TARGET");
  if (archive.empty() || target.empty()) {
    state.SkipWithError("RAVO_BENCH_ARCHIVE and RAVO_BENCH_TARGET name the package and the folder");
    return;
  }
  const fs::path staging = target.parent_path() / ("." + target.filename().string() + ".unpacking");
  int last = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::remove_all(target, ec);
    const auto outcome = sevenzip::Extract(Setting("RAVO_BENCH_TOOL", "/usr/bin/7zz"), archive, staging.string(),
                                           Setting("RAVO_BENCH_PASSWORD"), [&](int percent) { last = percent; });
    if (outcome.result != sevenzip::Result::kOk) {
      state.SkipWithError(("the unpack failed: " + outcome.detail).c_str());
      return;
    }
    fs::rename(staging, target, ec);
    if (ec) state.SkipWithError("the rename into place failed");
  }
  state.counters["percent"] = last;
}
BENCHMARK(BM_PipelineUnpack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
