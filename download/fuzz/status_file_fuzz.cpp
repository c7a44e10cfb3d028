// A status file lies in the user's data folder, where a crash mid-write, a
// full disk or another program can leave anything: whatever its bytes,
// reading it must not crash, and one that names the download's torrent is
// handed to libtorrent the way a download start does, which must take it
// (or refuse it) without crashing either.

#include "download/detail/kit_files.h"
#include "download/libtorrent_kit.h"

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

namespace {

// The torrent the corpus's status files belong to: two files in a folder,
// 16 KiB pieces. Built the same way every time, so its info hash is fixed.
std::shared_ptr<lt::torrent_info> FixedTorrent() {
  lt::file_storage files;
  files.add_file("game/a.bin", 40000);
  files.add_file("game/sub/b.txt", 100);
  lt::create_torrent t(files, 16384, lt::create_torrent::v1_only);
  for (lt::piece_index_t p(0); p < files.end_piece(); ++p) t.set_hash(p, lt::sha1_hash("0123456789abcdefghij"));
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), t.generate());
  return std::make_shared<lt::torrent_info>(buf, lt::from_span);
}

struct World {
  World() : torrent(FixedTorrent()), folder(std::filesystem::temp_directory_path() /
                                            ("status_file_fuzz-" + std::to_string(::getpid()))) {
    lt::settings_pack p;
    p.set_str(lt::settings_pack::listen_interfaces, "");  // no network at all
    p.set_bool(lt::settings_pack::enable_dht, false);
    p.set_bool(lt::settings_pack::enable_lsd, false);
    p.set_bool(lt::settings_pack::enable_upnp, false);
    p.set_bool(lt::settings_pack::enable_natpmp, false);
    session = std::make_unique<lt::session>(lt::session_params(p));
    std::filesystem::create_directories(folder);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("status_file_fuzz-" + std::to_string(::getpid())),
                                  ec);
    });
  }
  std::shared_ptr<lt::torrent_info> torrent;
  std::filesystem::path folder;
  std::unique_ptr<lt::session> session;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = world();
  const std::vector<char> bytes(data, data + size);
  auto atp = bt::detail::ParseStatusFile(bytes, bt::LibtorrentKit::kMaxTorrentBytes, w.torrent->info_hashes());
  if (!atp) return 0;
  if (atp->ti) std::abort();  // the torrent file is the reference, never the status file's copy
  // What a download start does with an accepted status file.
  atp->ti = w.torrent;
  atp->save_path = w.folder.string();
  bt::detail::DropOutsideFields(*atp);
  atp->flags |= lt::torrent_flags::paused;  // checked, never started: nothing to fetch from
  lt::error_code ec;
  lt::torrent_handle h = w.session->add_torrent(std::move(*atp), ec);
  if (ec) return 0;
  (void)h.status({});
  w.session->remove_torrent(h);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (w.session->find_torrent(w.torrent->info_hashes().get_best()).is_valid() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return 0;
}
