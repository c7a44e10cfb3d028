// links: library foundation webapi
//
// The game library's two costs that grow with the user's library:
//   - GetApps: the "/apps" reply for N records (the library's JSON writer),
//     next to RapidJSON writing the same platform objects back out as they
//     came (a bare serialisation of the same amount of data);
//   - RefreshInstallState: judging one installed game of N files by its file
//     list "h" (the scan after every login does this per game), next to the
//     bare cost of asking the file system for those N sizes.
//
//   build/bench/library_bench

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/log.h"
#include "foundation/message_bus.h"
#include "library/product_library.h"

namespace fs = std::filesystem;

namespace {

std::string AppList(int count) {
  std::string text = R"({"result":[{"name":"all","apps":[)";
  for (int i = 0; i < count; ++i) {
    if (i) text += ",";
    text += R"({"gameId":)" + std::to_string(1000000 + i) + R"(,"shortName":"Game number )" + std::to_string(i) +
            R"( & friends","projectName":"Game)" + std::to_string(i) +
            R"(","torrentUrl":"https://cdn.example/t/1.torrent","iconImage":"https://cdn.example/i.png",)"
            R"("launcherImage":"https://cdn.example/b.png","hPoster":"https://cdn.example/h.png",)"
            R"("vposter":"https://cdn.example/v.png","appVersion":"1.0.2","packageId":77,"packageSizeMB":1500,)"
            R"("installSizeMB":3000,"gameRealRunExePath":"bin\\game.exe","configExePath":"cfg\\setup.exe"})";
  }
  return text + "]}]}";
}

void GetApps(benchmark::State& state) {
  Trel::log::set_stderr(false);
  Trel::bus::ravo_bus bus(1);
  ProductLibrary library({}, bus);
  library.ReplaceApps(AppList(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = library.GetAppsJson();
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(GetApps)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BaselineRapidJsonWrite(benchmark::State& state) {
  rapidjson::Document doc;
  const std::string text = AppList(static_cast<int>(state.range(0)));
  doc.Parse(text.c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BaselineRapidJsonWrite)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A game folder of N small files in 20 sub-folders, with its file list.
struct GameFolder {
  explicit GameFolder(int files) {
    root = fs::temp_directory_path() / ("ravo-library-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    apps = (root / "apps/").string();
    const fs::path game = fs::path(apps) / "Game";
    fs::create_directories(game);
    std::ofstream list(game / "h");
    for (int i = 0; i < files; ++i) {
      const std::string relative = "data" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".pak";
      fs::create_directories((game / relative).parent_path());
      std::ofstream(game / relative) << std::string(512, 'x');
      list << "data" << i % 20 << "\\file" << i << ".pak,512,0123456789ABCDEF0123456789ABCDEF\n";
      paths.push_back((game / relative).string());
    }
  }
  ~GameFolder() { fs::remove_all(root); }
  fs::path root;
  std::string apps;
  std::vector<std::string> paths;
};

void RefreshInstallState(benchmark::State& state) {
  Trel::log::set_stderr(false);
  GameFolder folder(static_cast<int>(state.range(0)));
  rapidjson::Document doc;
  doc.Parse(R"({"gameId":1000001,"shortName":"G","projectName":"Game"})");
  auto app = ParseAppInformation(doc);
  for (auto _ : state) benchmark::DoNotOptimize(app->RefreshInstallState(folder.apps));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RefreshInstallState)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BaselineStatEveryFile(benchmark::State& state) {
  GameFolder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& path : folder.paths) total += fs::file_size(path, ec);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BaselineStatEveryFile)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
