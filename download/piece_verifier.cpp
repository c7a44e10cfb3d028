#include "download/piece_verifier.h"

#include "download/detail/kit_files.h"
#include "download/libtorrent_kit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace download {
namespace {

// One thread's reads: the game's files opened once, one piece's buffer.
class PieceReader {
 public:
  PieceReader(const lt::torrent_info& ti, const std::string& folder)
      : ti_(ti), files_(ti.files()), folder_(folder), fds_(static_cast<std::size_t>(files_.num_files()), kUnopened),
        buffer_(static_cast<std::size_t>(ti.piece_length())) {}
  ~PieceReader() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  bool Intact(lt::piece_index_t piece) {
    const int size = ti_.piece_size(piece);
    if (size <= 0 || static_cast<std::size_t>(size) > buffer_.size()) return false;
    std::size_t at = 0;
    for (const auto& slice : files_.map_block(piece, 0, size)) {
      char* out = buffer_.data() + at;
      const auto length = static_cast<std::size_t>(slice.size);
      if (files_.pad_file_at(slice.file_index)) {
        std::memset(out, 0, length);  // padding is zeros, never on disk
      } else if (!Read(slice.file_index, out, length, slice.offset)) {
        return false;
      }
      at += length;
    }
    return lt::hasher(buffer_.data(), size).final() == ti_.hash_for_piece(piece);
  }

 private:
  static constexpr int kUnopened = -2;

  bool Read(lt::file_index_t file, char* out, std::size_t length, std::int64_t offset) {
    int& fd = fds_[static_cast<std::size_t>(static_cast<int>(file))];
    if (fd == kUnopened) fd = Open(files_.file_path(file, folder_));
    if (fd < 0) return false;
    while (length > 0) {
      const ssize_t got = ::pread(fd, out, length, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // an error, or the file ends early
      out += got;
      length -= static_cast<std::size_t>(got);
      offset += got;
    }
    return true;
  }

  // Regular files only: a pipe or device in the game's folder fails its pieces.
  static int Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const lt::torrent_info& ti_;
  const lt::file_storage& files_;
  const std::string& folder_;
  std::vector<int> fds_;  // per file: kUnopened, -1 (cannot be read) or open
  std::vector<char> buffer_;
};

// As many hashing threads as the process may use CPUs, at most four.
int HashingThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int allowed = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(allowed, 1, 4);
}

std::vector<std::uint8_t> HashPieces(const lt::torrent_info& ti, const std::string& folder,
                                            const std::stop_token& stop) {
  const int count = ti.num_pieces();
  std::vector<std::uint8_t> pieces(static_cast<std::size_t>(count), 0);
  // Runs of pieces, so that each thread reads its files front to back.
  constexpr int kRun = 8;
  std::atomic<int> next{0};
  auto work = [&] {
    PieceReader reader(ti, folder);
    for (int first; !stop.stop_requested() && (first = next.fetch_add(kRun)) < count;) {
      for (int p = first; p < std::min(first + kRun, count); ++p)
        pieces[static_cast<std::size_t>(p)] = reader.Intact(lt::piece_index_t(p)) ? 1 : 0;
    }
  };
  const int threads = std::min(HashingThreads(), (count + kRun - 1) / kRun);
  {
    std::vector<std::jthread> helpers;
    for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
  }
  return pieces;
}

}  // namespace

std::shared_ptr<const lt::torrent_info> PieceVerifier::Load(const std::string& torrentPath) {
  constexpr int kLargestPiece = 64 << 20;
  // The platform's torrent, read with the kit's own bounds and path checks.
  std::string why;
  auto ti = bt::detail::LoadTorrent(torrentPath, bt::LibtorrentKit::kMaxTorrentBytes, why);
  if (!ti || !ti->info_hashes().has_v1() || ti->num_pieces() <= 0 || ti->piece_length() <= 0 ||
      ti->piece_length() > kLargestPiece)
    return nullptr;
  return ti;
}

void PieceVerifier::Add(std::shared_ptr<const lt::torrent_info> ti, std::string folder, Done done) {
  sequence_.post([this, ti = std::move(ti), folder = std::move(folder), done = std::move(done)] {
    TREL_CHECK_SEQUENCE(sequence_);  // one game at a time: the hashing threads are this task's
    // A stop cuts the hashing short and drops the games still queued.
    const std::stop_token stop = sequence_.stop_token();
    if (stop.stop_requested()) return;
    auto pieces = HashPieces(*ti, folder, stop);
    if (stop.stop_requested()) return;
    done(std::move(pieces));
  });
}

}  // namespace download
