// links: gameservices
// FolderZip against Debian's zip -9 -r and unzip on one save-like folder, in
// the same run: many small files, a few large ones, part random (the rest
// repeated text, as save files often are). Goal: zip within 1.1x zip -9's
// time, unzip no slower than unzip.
//
// FOLDER_ZIP_BENCH_MIB sets the folder's size (default 1024); the folder is
// made under TMPDIR once per run and removed at the end. Beside the wall time
// each benchmark counts "cpu_s", the processor seconds of the work (ours in
// this process, Debian's in its child), per run: on a machine whose disk is
// shared, the wall time of both sides mostly waits on writes.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "gameservices/folder_zip.h"

namespace fs = std::filesystem;

namespace {

struct fixture {
  fs::path root;
  fs::path save;
  fixture() {
    std::string templ = (fs::temp_directory_path() / "fzbenchXXXXXX").string();
    root = ::mkdtemp(templ.data());
    save = root / "Save Data";
    const char* env = std::getenv("FOLDER_ZIP_BENCH_MIB");
    const std::size_t total = static_cast<std::size_t>(env ? std::atol(env) : 1024) << 20;
    std::mt19937_64 gen(42);
    const auto fill = [&](const fs::path& p, std::size_t bytes) {
      fs::create_directories(p.parent_path());
      std::ofstream out(p, std::ios::binary);
      std::string block(1 << 16, '\0');
      const std::string text = "level=12;gold=3400;inventory=sword,shield,potion;";
      for (std::size_t done = 0; done < bytes; done += block.size()) {
        const bool random = (done / block.size()) % 3 == 0;  // a third random
        for (std::size_t i = 0; i < block.size(); ++i)
          block[i] = random ? static_cast<char>(gen()) : text[i % text.size()];
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
      }
    };
    const std::size_t large = total / 8;  // four large files: half the folder
    for (int i = 0; i < 4; ++i) fill(save / ("large" + std::to_string(i) + ".dat"), large);
    const std::size_t small = 16 << 10;
    for (std::size_t i = 0, n = (total / 2) / small; i < n; ++i)
      fill(save / ("slot" + std::to_string(i % 64)) / ("part" + std::to_string(i) + ".sav"), small);
  }
  ~fixture() { fs::remove_all(root); }
};

fixture& data() {
  static fixture f;
  return f;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

// Processor seconds (user and system) used so far by this process or by its
// waited-for children.
double cpu_seconds(int who) {
  struct rusage u{};
  ::getrusage(who, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Counts the processor seconds of the loop's work per run as "cpu_s".
class cpu_counter {
 public:
  cpu_counter(benchmark::State& state, int who) : state_(state), who_(who), start_(cpu_seconds(who)) {}
  ~cpu_counter() {
    state_.counters["cpu_s"] = benchmark::Counter((cpu_seconds(who_) - start_) / static_cast<double>(state_.iterations()));
  }

 private:
  benchmark::State& state_;
  int who_;
  double start_;
};

void BM_FolderZipZip(benchmark::State& state) {
  auto& f = data();
  cpu_counter cpu(state, RUSAGE_SELF);
  for (auto _ : state) {
    if (!FolderZip::ZipFolder(f.save.string(), (f.root / "ours.zip").string())) state.SkipWithError("zip failed");
  }
}
void BM_DebianZip9(benchmark::State& state) {
  auto& f = data();
  cpu_counter cpu(state, RUSAGE_CHILDREN);
  for (auto _ : state) {
    fs::remove(f.root / "theirs.zip");
    run("cd '" + f.root.string() + "' && zip -9 -r -q theirs.zip 'Save Data'");
  }
}
void BM_FolderZipUnzip(benchmark::State& state) {
  auto& f = data();
  if (!fs::exists(f.root / "ours.zip")) FolderZip::ZipFolder(f.save.string(), (f.root / "ours.zip").string());
  cpu_counter cpu(state, RUSAGE_SELF);
  for (auto _ : state) {
    fs::remove_all(f.root / "out1");
    if (!FolderZip::Unzip((f.root / "ours.zip").string(), (f.root / "out1").string())) state.SkipWithError("unzip failed");
  }
}
void BM_DebianUnzip(benchmark::State& state) {
  auto& f = data();
  if (!fs::exists(f.root / "ours.zip")) FolderZip::ZipFolder(f.save.string(), (f.root / "ours.zip").string());
  cpu_counter cpu(state, RUSAGE_CHILDREN);
  for (auto _ : state) {
    fs::remove_all(f.root / "out2");
    run("unzip -q -o '" + (f.root / "ours.zip").string() + "' -d '" + (f.root / "out2").string() + "'");
  }
}

BENCHMARK(BM_FolderZipZip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DebianZip9)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FolderZipUnzip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DebianUnzip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
