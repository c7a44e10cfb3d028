// lt_bare: a bare libtorrent session for the download benchmark, the yard
// stick our engine is measured against. libtorrent's defaults, plus only
// what the loopback runs need (listening on 127.0.0.1, TCP peers, no outside
// discovery) and the disk queue measured best on loopback web seeds
// (max_queued_disk_bytes 32 MiB, aio_threads 4); a seeder adds the large
// send buffers. No status file, no polling: it waits for libtorrent's alerts.
//
//   lt_bare get <torrent> <save folder> [--seed URL]... [--peer IP:PORT] [--set NAME=VALUE]... [--posix]
//   lt_bare seed <torrent> <folder> [--seconds N] [--set NAME=VALUE]...
//
// get prints "elapsed <seconds>" (from adding the torrent to its completion)
// and "done"; seed prints "listening <port>" and "done" once the files are
// checked, then seeds for N seconds. --set overrides any libtorrent setting
// by name (integers, booleans as 0/1, strings); --posix uses libtorrent's
// pread/pwrite disk back end instead of its memory-mapped one.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::vector<std::string> positional, seeds, peers, sets;
  int seconds = 600;
  bool posix = false;
};

bool Set(lt::settings_pack& p, const std::string& nameValue) {
  const auto eq = nameValue.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = nameValue.substr(0, eq), value = nameValue.substr(eq + 1);
  const int id = lt::setting_by_name(name);
  if (id < 0) return false;
  switch (id & lt::settings_pack::type_mask) {
    case lt::settings_pack::string_type_base: p.set_str(id, value); break;
    case lt::settings_pack::int_type_base: p.set_int(id, std::atoi(value.c_str())); break;
    case lt::settings_pack::bool_type_base: p.set_bool(id, value == "1" || value == "true"); break;
    default: return false;
  }
  return true;
}

int Run(const Args& a) {
  const bool seeding = a.positional[0] == "seed";
  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  p.set_bool(lt::settings_pack::enable_incoming_utp, false);
  p.set_int(lt::settings_pack::max_queued_disk_bytes, 32 << 20);
  p.set_int(lt::settings_pack::aio_threads, 4);
  if (seeding) {
    p.set_int(lt::settings_pack::send_buffer_watermark, 16 << 20);
    p.set_int(lt::settings_pack::send_buffer_low_watermark, 4 << 20);
    p.set_int(lt::settings_pack::send_buffer_watermark_factor, 200);
  }
  p.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error)));
  for (const auto& s : a.sets)
    if (!Set(p, s)) {
      std::fprintf(stderr, "unknown setting %s\n", s.c_str());
      return 64;
    }
  lt::session_params params(std::move(p));
  if (a.posix) params.disk_io_constructor = lt::posix_disk_io_constructor;
  lt::session session(std::move(params));

  lt::add_torrent_params atp;
  lt::error_code ec;
  atp.ti = std::make_shared<lt::torrent_info>(a.positional[1], ec);
  if (ec) {
    std::fprintf(stderr, "torrent: %s\n", ec.message().c_str());
    return 1;
  }
  atp.save_path = a.positional[2];
  atp.url_seeds = a.seeds;
  const auto started = Clock::now();
  lt::torrent_handle th = session.add_torrent(std::move(atp), ec);
  if (ec) return 1;
  for (const auto& peer : a.peers) {
    const auto colon = peer.rfind(':');
    th.connect_peer(lt::tcp::endpoint(lt::make_address(peer.substr(0, colon)),
                                      static_cast<std::uint16_t>(std::atoi(peer.c_str() + colon + 1))));
  }
  const auto until = started + std::chrono::seconds(a.seconds);
  while (Clock::now() < until) {
    session.wait_for_alert(std::chrono::milliseconds(500));
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    for (lt::alert* al : alerts) {
      if (lt::alert_cast<lt::torrent_error_alert>(al) || lt::alert_cast<lt::file_error_alert>(al)) {
        std::printf("failed: %s\n", al->message().c_str());
        return 1;
      }
      auto* sc = lt::alert_cast<lt::state_changed_alert>(al);
      if (!lt::alert_cast<lt::torrent_finished_alert>(al) && !(sc && sc->state == lt::torrent_status::seeding))
        continue;
      if (!seeding) {
        std::printf("elapsed %.3f\ndone\n", std::chrono::duration<double>(Clock::now() - started).count());
        return 0;
      }
      std::printf("listening %d\ndone\n", session.listen_port());
      std::fflush(stdout);
      std::this_thread::sleep_until(until);
      return 0;
    }
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (s == "--seed") a.seeds.push_back(next());
    else if (s == "--peer") a.peers.push_back(next());
    else if (s == "--set") a.sets.push_back(next());
    else if (s == "--seconds") a.seconds = std::atoi(next().c_str());
    else if (s == "--posix") a.posix = true;
    else a.positional.push_back(s);
  }
  if (a.positional.size() != 3 || (a.positional[0] != "get" && a.positional[0] != "seed")) return 64;
  return Run(a);
}
