// download_driver: runs one downloader until it completes, printing
// "progress <percent>" lines and "done" on standard output. Tests kill it
// mid-transfer and start it again on the same status file.
//
//   download_driver bt <torrent> <save folder> <status file> [--seed URL]... [--tracker URL]
//                      [--peer IP:PORT] [--limit BYTES_PER_SECOND] [--seconds N] [--keep-seeding N]
//   download_driver http <url> <save folder> <status folder> [--seconds N]
//
// Exit codes: 0 done, 1 failed, 2 out of time, 64 bad arguments. The
// deployment file (RAVO_CONFIG) supplies the CA bundle for HTTPS.

#include "download/bit_torrent_downloader.h"
#include "download/download_nodes.h"
#include "download/http_ftp_downloader.h"
#include "download/libtorrent_kit.h"
#include "tests/support/program_usage.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::vector<std::string> positional;
  std::vector<std::string> seeds, trackers, peers;
  long long limit = 0;
  int seconds = 300;
  int keepSeeding = 0;
};

constexpr char kUsage[] =
    "usage: download_driver bt <torrent> <save folder> <status file> [--seed URL]... [--tracker URL]\n"
    "                          [--peer IP:PORT] [--limit BYTES_PER_SECOND] [--seconds N] [--keep-seeding N]\n"
    "       download_driver http <url> <save folder> <status folder> [--seconds N]\n"
    "Runs one downloader until it completes, printing \"progress <percent>\" lines and\n"
    "\"done\". Exit codes: 0 done, 1 failed, 2 out of time, 64 bad arguments.\n";

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (s == "--seed") a.seeds.push_back(next());
    else if (s == "--tracker") a.trackers.push_back(next());
    else if (s == "--peer") a.peers.push_back(next());
    else if (s == "--limit") a.limit = std::atoll(next().c_str());
    else if (s == "--seconds") a.seconds = std::atoi(next().c_str());
    else if (s == "--keep-seeding") a.keepSeeding = std::atoi(next().c_str());
    else a.positional.push_back(s);
  }
  return a;
}

int RunBt(const Args& a) {
  if (a.positional.size() != 4) return 64;
  bt::KitSettings settings;
  settings.listenInterface = "127.0.0.1";
  auto kit = std::make_shared<bt::LibtorrentKit>(settings);
  bt::install_kit(kit);
  kit->SetDownloadSpeedLimit(static_cast<int>(a.limit));
  std::printf("listening %d\n", kit->ListenPort());
  std::fflush(stdout);
  int code = 2;
  {
    BitTorrentDownLoader d;
    d.sourcePath = a.positional[1];
    if (!d.Start(a.positional[2].c_str(), a.positional[3].c_str(), "")) return 1;
    DownloadNodes nodes;
    nodes.trackers = a.trackers;
    SeedTarget target;  // seeds are given whole: the installer form adds them unchanged
    target.setupExePath = "-";
    target.seedServers = {a.seeds.begin(), a.seeds.end()};
    AddSources(nodes, d, target);
    for (const auto& p : a.peers) {
      auto colon = p.rfind(':');
      kit->ConnectPeer(d.GetHandle(), p.substr(0, colon), std::atoi(p.c_str() + colon + 1));
    }
    const auto started = Clock::now();
    const auto until = started + std::chrono::seconds(a.seconds);
    auto lastSave = Clock::now();
    auto lastPrint = Clock::now() - std::chrono::seconds(1);
    Clock::time_point at10{}, at90{};  // the steady part of the transfer, for a rate without start-up
    while (Clock::now() < until) {
      d.Update();
      const int state = d.CheckState(false);
      if (at10 == Clock::time_point{} && d.GetPercentDone() >= 10) at10 = Clock::now();
      if (at90 == Clock::time_point{} && d.GetPercentDone() >= 90) {
        at90 = Clock::now();
        const double seconds = std::chrono::duration<double>(at90 - at10).count();
        if (seconds > 0.05) std::printf("steady %.0f\n", 0.8 * static_cast<double>(d.GetFileSize()) / seconds);
      }
      if (Clock::now() - lastPrint >= std::chrono::milliseconds(100)) {
        std::printf("progress %.2f\n", d.GetPercentDone());
        std::fflush(stdout);
        lastPrint = Clock::now();
      }
      if (state == 2) {
        std::printf("elapsed %.3f\n", std::chrono::duration<double>(Clock::now() - started).count());
        code = 0;
        break;
      }
      if (state == 4) {
        std::printf("failed: %s\n", d.lastError.c_str());
        code = 1;
        break;
      }
      if (Clock::now() - lastSave > std::chrono::milliseconds(500)) {
        kit->SaveStatusFile(d.GetHandle());
        lastSave = Clock::now();
      }
      // Every Update is a round trip to libtorrent's thread: a tight loop
      // here would slow the transfer it measures.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (code == 0) {
      std::printf("done\n");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(a.keepSeeding));
    }
    d.Release(code == 0 ? 1 : 0);
  }
  kit->Shutdown();
  return code;
}

int RunHttp(const Args& a) {
  if (a.positional.size() != 4) return 64;
  HttpFtpDownloader d;
  d.sourcePath = a.positional[1];
  if (!d.Start(a.positional[2].c_str(), a.positional[3].c_str(), nullptr)) return 1;
  std::printf("range %llu\n", static_cast<unsigned long long>(d.GetRangeStart()));
  const auto started = Clock::now();
  const auto until = started + std::chrono::seconds(a.seconds);
  auto lastPrint = Clock::now() - std::chrono::seconds(1);
  while (Clock::now() < until) {
    const int state = d.CheckState(false);
    if (Clock::now() - lastPrint >= std::chrono::milliseconds(100)) {
      std::printf("progress %.2f\n", d.GetPercentDone());
      std::fflush(stdout);
      lastPrint = Clock::now();
    }
    if (state == 2) {
      std::printf("elapsed %.3f\n", std::chrono::duration<double>(Clock::now() - started).count());
      std::printf("range %llu\ndone\n", static_cast<unsigned long long>(d.GetRangeStart()));
      std::fflush(stdout);
      d.Release(1);
      return 0;
    }
    if (state == 4) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (test_support::asked_for_usage(argc, argv, kUsage)) return 0;
  Args a = Parse(argc, argv);
  if (a.positional.empty()) return 64;
  if (a.positional[0] == "bt") return RunBt(a);
  if (a.positional[0] == "http") return RunHttp(a);
  return 64;
}
