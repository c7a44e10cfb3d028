// links: webapi fake_platform
//
// Signing throughput, MD5 of a file, and one loopback request through
// NetVisit next to the same request made with bare libcurl (a fresh easy
// handle per request, as NetVisit does), over HTTP and HTTPS.

#include "foundation/deployment.h"
#include "tests/fake_platform/fake_platform.h"
#include "webapi/cipher.h"
#include "webapi/net_visit.h"
#include "webapi/signing.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

// A shared fixture: a temporary folder, two fake platforms (HTTPS and plain HTTP) that answer GET
// /Box/mygame with the same JSON, a deployment that points at the HTTPS platform's CA file, and a
// 256 MiB file for hashing.
struct platforms {
  std::filesystem::path folder;
  std::unique_ptr<fake::FakePlatform> https, http;
  std::string file;

  platforms() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "webapi_bench.XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place. Every benchmark needs the folder, so a
    // failure aborts the run.
    if (!mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    fake::Options o;
    o.folder = folder / "https";
    https = std::make_unique<fake::FakePlatform>(o);
    // The same options are reused for the second platform, with only its folder and the HTTPS
    // switch changed.
    o.folder = folder / "http";
    o.https = false;
    http = std::make_unique<fake::FakePlatform>(o);
    const std::string reply = R"({"resultCode":1,"result":{"sessionId":1234567890}})";
    https->on("GET", "/Box/mygame", fake::Reply::json(reply));
    http->on("GET", "/Box/mygame", fake::Reply::json(reply));
    // The CA bundle lets NetVisit trust the HTTPS fake's certificate. The request cipher key and
    // IV are part of the same deployment.
    Trel::deployment::install(Trel::deployment::from_json(
        fmt::format(R"({{"CaBundle":"{}","RequestCipherKey":"Tk3y-Des","RequestCipherIv":"1v-T3st!"}})",
                    https->ca_file().string())));
    file = (folder / "data.bin").string();
    std::ofstream out(file, std::ios::binary);
    // A 1 MiB block (1 << 20) written 256 times gives the 256 MiB that BM_Md5HexOfFile reports as
    // 256LL << 20 bytes per iteration.
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) out << block;
    NetVisit::global_init();
  }
  ~platforms() {
    // Both platforms are reset first, so they are torn down before the folder that holds their
    // files is removed.
    https.reset();
    http.reset();
    std::filesystem::remove_all(folder);
  }
};

platforms& env() {
  // The fixture is built on the first call, from whichever benchmark runs first, and destroyed at
  // process exit. Each benchmark calls env() before its loop, so the setup is not timed.
  static platforms p;
  return p;
}

// Only the body's length matters, so spaces are appended in its place. Returning size * count
// tells libcurl every byte was taken; any other value would abort the transfer.
size_t discard(char*, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(size * count, ' ');
  return size * count;
}

std::string bare_curl_get(const std::string& url, const std::string& ca) {
  std::string reply;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // The result code is not checked, so a failed request shows up as an empty reply.
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return reply;
}

void BM_MakeSign(benchmark::State& state) {
  env();
  const std::string query = "appid=4294967301&langauge=1&versiontype=0&ravoId=987654321012&token=T0ken-abc&platform=2";
  for (auto _ : state) benchmark::DoNotOptimize(Trel::make_sign(query));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeSign);

void BM_UserEnvelope(benchmark::State& state) {
  env();
  const std::string payload = R"({"state":1,"sessionId":123,"launchtime":30,"appId":4294967301,"localtime":1765700000})";
  for (auto _ : state) benchmark::DoNotOptimize(ClientRequest::UserEnvelope(payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserEnvelope);

void BM_Md5HexOfFile(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) benchmark::DoNotOptimize(Md5HexOfFile(e.file));
  state.SetBytesProcessed(state.iterations() * (256LL << 20));
}
BENCHMARK(BM_Md5HexOfFile)->Unit(benchmark::kMillisecond);

// A single NetVisit serves every iteration. Its query "notname=1" matches the "?notname=1" that
// BM_BareCurlGet puts in its URL, so both make the same request.
void BM_NetVisitGet(benchmark::State& state, bool https) {
  auto& e = env();
  const std::string url = (https ? e.https : e.http)->base_url() + "/Box/mygame";
  NetVisit visit;
  for (auto _ : state) {
    std::string reply = visit.get(url, "notname=1");
    // SkipWithError marks the run as failed rather than timing requests that get no reply.
    if (reply.empty()) state.SkipWithError("no reply");
  }
}
// Each capture registers a variant named http or https with the flag bound.
BENCHMARK_CAPTURE(BM_NetVisitGet, http, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NetVisitGet, https, true)->Unit(benchmark::kMicrosecond);

void BM_BareCurlGet(benchmark::State& state, bool https) {
  auto& e = env();
  const std::string url = (https ? e.https : e.http)->base_url() + "/Box/mygame?notname=1";
  const std::string ca = https ? e.https->ca_file().string() : "";
  for (auto _ : state) {
    if (bare_curl_get(url, ca).empty()) state.SkipWithError("no reply");
  }
}
BENCHMARK_CAPTURE(BM_BareCurlGet, http, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareCurlGet, https, true)->Unit(benchmark::kMicrosecond);

}  // namespace
