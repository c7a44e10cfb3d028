// links: foundation fmt::fmt
// Trel::sprintf against {fmt} for the local API's typical reply, and query
// parsing with the literal split against the regular-expression walk.
#include "foundation/format.h"
#include "foundation/text.h"
#include "foundation/url.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstdint>
#include <regex>
#include <string>

namespace {

// The reply body is pasted in unchanged by every formatter below, so the benchmarks compare
// formatting cost only.
const std::string kData = R"({"appId":4294967301,"name":"Ravo Racing","state":2,"progress":57})";

void BM_TrelSprintfReply(benchmark::State& state) {
  int result = 1;
  for (auto _ : state) {
    std::string reply = Trel::sprintf("{\"result\":%d,\"data\":%s}", result, kData);
    benchmark::DoNotOptimize(reply);
  }
}
// The three reply benchmarks build the same string, differing only in the formatter used.
BENCHMARK(BM_TrelSprintfReply);

void BM_FmtFormatReply(benchmark::State& state) {
  int result = 1;
  for (auto _ : state) {
    std::string reply = fmt::format("{{\"result\":{},\"data\":{}}}", result, kData);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_FmtFormatReply);

void BM_FmtSprintfReply(benchmark::State& state) {
  int result = 1;
  for (auto _ : state) {
    std::string reply = fmt::sprintf("{\"result\":%d,\"data\":%s}", result, kData);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_FmtSprintfReply);

void BM_TrelSprintfQuery(benchmark::State& state) {
  std::uint64_t app = 4294967301;
  for (auto _ : state) {
    // Same three fields as BM_FmtFormatQuery, with printf-style conversions in place of {fmt}
    // placeholders.
    std::string q = Trel::sprintf("appId=%d&packageId=%d&fileType=%s", app, 12, "save");
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_TrelSprintfQuery);

void BM_FmtFormatQuery(benchmark::State& state) {
  std::uint64_t app = 4294967301;
  for (auto _ : state) {
    std::string q = fmt::format("appId={}&packageId={}&fileType={}", app, 12, "save");
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_FmtFormatQuery);

// The query has five pairs, one value with slashes. The same string feeds url_query and both split
// benchmarks, so their timings compare one input.
const std::string kQuery = "appId=4294967301&packageId=12&fileType=save&path=/home/u/games&force=1";

void BM_UrlQueryParse(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh url_query is built every iteration, so each pass times parsing the whole query.
    Trel::url_query q(kQuery);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_UrlQueryParse);

void BM_SplitRegexWalk(benchmark::State& state) {
  for (auto _ : state) {
    // "[&]" is a bracket expression matching only '&', so its pieces match the literal split
    // below.
    std::vector<std::string> pieces = Trel::split(kQuery, "[&]");  // same pieces, through std::regex
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(BM_SplitRegexWalk);

void BM_SplitLiteral(benchmark::State& state) {
  for (auto _ : state) {
    // Same separator given as plain text, the literal split set against the regular-expression
    // walk above.
    std::vector<std::string> pieces = Trel::split(kQuery, "&");
    benchmark::DoNotOptimize(pieces);
  }
}
BENCHMARK(BM_SplitLiteral);

}  // namespace
