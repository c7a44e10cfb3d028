#pragma once
// Hashes a game's installed files against its torrent's SHA-1 piece hashes.
//
// The kit's own check maps the files and advises the kernel after every
// block, which made it ten times slower than `sha1sum` over the same files
// from the page cache. Here a few threads read whole pieces with pread and
// hash them (OpenSSL's SHA-1 through libtorrent's hasher). Games are checked
// one after another on the verifier's own sequence; a stop cuts the hashing
// short and drops the games still queued.

#include "foundation/sequence.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace libtorrent {
class torrent_info;
}

namespace download {

class PieceVerifier {
 public:
  // One byte per piece, 1 when the piece on disk matches its hash.
  using Done = std::function<void(std::vector<std::uint8_t> pieces)>;

  // The torrent when the verifier can check it: it has SHA-1 piece hashes,
  // and pieces small enough for one buffer per hashing thread; null else.
  static std::shared_ptr<const libtorrent::torrent_info> Load(const std::string& torrentPath);

  // Checks the torrent's files under `folder`; `done` runs on the verifier's
  // sequence, unless the verifier is stopped first.
  void Add(std::shared_ptr<const libtorrent::torrent_info> ti, std::string folder, Done done);
  // Cuts the hashing short and drops the games still queued; later games
  // are refused. Waits for the running game's thread.
  void Stop() { sequence_.stop(); }

 private:
  Trel::sequence sequence_{"re-check"};  // last member: stopped first
};

}  // namespace download
