// The kit's disk back end serves peers' block reads itself: every block it
// reads must be the bytes libtorrent's own back end reads, across file ends
// and in the last, short piece, and a block it cannot read must still fail
// the way libtorrent's does. It also writes received blocks itself: every
// byte must land in its file before the piece is hashed, a block is read,
// or the files are moved, and a full queue must hold peers back until it
// drains.
#include "download/detail/pread_hash_disk_io.h"

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Block {
  std::string bytes;
  bool failed = false;
};

class PreadDiskIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ravo-pread-io-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Sizes that put file ends inside blocks, a one-byte file and a last
    // piece of 8 KiB + 3 bytes.
    MakeFiles({{"pkg/a.bin", 40000}, {"pkg/b.bin", 1}, {"pkg/sub/c.bin", 90000}, {"pkg/d.bin", 0}, {"pkg/e.bin", 9266}});
    ASSERT_EQ(files_.piece_size(files_.last_piece()), 8192 + 3);
  }

  // Writes the files (random bytes) and lays them out in 32 KiB pieces;
  // the names in `executables` are marked so in the torrent.
  void MakeFiles(const std::vector<std::pair<std::string, std::int64_t>>& files,
                 const std::vector<std::string>& executables = {}) {
    files_ = lt::file_storage();
    all_.clear();
    std::mt19937 random(7);
    for (const auto& [name, size] : files) {
      const bool executable = std::find(executables.begin(), executables.end(), name) != executables.end();
      files_.add_file(name, size, executable ? lt::file_storage::flag_executable : lt::file_flags_t{});
      std::string bytes(static_cast<std::size_t>(size), '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      fs::create_directories((root_ / name).parent_path());
      std::ofstream(root_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      all_ += bytes;
    }
    files_.set_piece_length(32 << 10);
    files_.set_num_pieces(static_cast<int>((files_.total_size() + files_.piece_length() - 1) / files_.piece_length()));
  }

  static std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }

  void TearDown() override { fs::remove_all(root_); }

  // The back ends keep the context busy: run it until `done` (bounded).
  template <typename Done>
  static void RunUntil(lt::io_context& ios, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) ios.run_one_for(std::chrono::milliseconds(100));
  }

  using Use = std::function<void(lt::io_context&, lt::disk_interface&, lt::storage_index_t)>;

  // One back end with the package's storage at `dir`, its files checked,
  // handed to `use`; shut down after it.
  void WithStorage(const lt::disk_io_constructor_type& make, const fs::path& dir, int queueBytes, const Use& use,
                   int workers = 2) {
    lt::io_context ios;
    lt::settings_pack settings;
    settings.set_int(lt::settings_pack::hashing_threads, workers);
    settings.set_int(lt::settings_pack::max_queued_disk_bytes, queueBytes);
    lt::counters counters;
    std::unique_ptr<lt::disk_interface> disk = make(ios, settings, counters);
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
    const std::string path = dir.string();  // the parameters hold references
    lt::storage_params params(files_, nullptr, path, lt::storage_mode_sparse, priorities, lt::sha1_hash());
    lt::storage_holder storage = disk->new_torrent(params, nullptr);

    // libtorrent learns the files' sizes in its check (nothing to resume from: no hashing).
    bool checked = false;
    disk->async_check_files(storage, nullptr, {}, [&](lt::status_t, lt::storage_error const&) { checked = true; });
    disk->submit_jobs();
    RunUntil(ios, [&] { return checked; });
    use(ios, *disk, storage);
    storage.reset();
    disk->abort(true);
    ios.restart();
    ios.poll();
  }

  // Every block of every piece (16 KiB, the last ones shorter) through one back end.
  std::vector<Block> ReadAll(const lt::disk_io_constructor_type& make) {
    std::vector<Block> blocks;
    WithStorage(make, root_, 32 << 20, [&](lt::io_context& ios, lt::disk_interface& disk, lt::storage_index_t storage) {
      const auto requests = Blocks();
      // Twice: the second pass gets buffers the first one gave
      // back, each now holding a block of another length.
      for (int pass = 0; pass < 2; ++pass) {
        std::vector<Block> got(requests.size());
        std::size_t left = requests.size();
        for (std::size_t i = requests.size(); i-- > 0;)
          disk.async_read(storage, requests[i],
                          [&, i](lt::disk_buffer_holder buffer, lt::storage_error const& error) {
                            got[i].failed = static_cast<bool>(error);
                            if (buffer)
                              got[i].bytes.assign(buffer.data(), static_cast<std::size_t>(requests[i].length));
                            --left;
                          },
                          {});
        disk.submit_jobs();
        RunUntil(ios, [&] { return left == 0; });
        EXPECT_EQ(left, 0u) << "reads never answered";
        for (std::size_t i = 0; pass == 1 && i < got.size(); ++i) {
          EXPECT_EQ(got[i].failed, blocks[i].failed) << "block " << i << " read again";
          if (!got[i].failed) {
            EXPECT_TRUE(got[i].bytes == blocks[i].bytes) << "block " << i << " read again";
          }
        }
        blocks = std::move(got);
      }
      openAfterReads_ = OpenDescriptors();
    });
    return blocks;
  }

  std::vector<lt::peer_request> Blocks() const {
    std::vector<lt::peer_request> requests;
    for (lt::piece_index_t p(0); p < files_.end_piece(); ++p)
      for (int start = 0; start < files_.piece_size(p); start += 16 << 10)
        requests.push_back({p, start, std::min(16 << 10, files_.piece_size(p) - start)});
    return requests;
  }

  struct Observer final : lt::disk_observer {
    void on_disk() override { ++calls; }
    int calls = 0;
  };

  struct Received {
    std::vector<char> failed;           // per block, in Blocks() order
    int held = 0;                       // writes answered with a full queue
    int resumed = 0;                    // the observer told to go on
    std::vector<lt::sha1_hash> hashes;  // per piece, asked for right after the writes
    bool middleDone = false;            // the call made between the writes answered
    std::size_t issuedBeforeMiddle = 0;
    std::size_t writtenBeforeMiddle = 0;  // writes answered when it was
  };

  using Middle = std::function<void(lt::disk_interface&, lt::storage_index_t, std::function<void()>)>;

  // Every block of the package, in a shuffled order, received into `dest`
  // through our back end; `middle` (if any) is called once half the writes
  // are issued, without waiting for them, and answers through its callback.
  // The piece hashes are asked for as soon as the last write is issued.
  Received Receive(const fs::path& dest, int queueBytes = 32 << 20, const Middle& middle = {}) {
    Received got;
    WithStorage(bt::detail::PreadHashDiskIo(), dest, queueBytes,
                [&](lt::io_context& ios, lt::disk_interface& disk, lt::storage_index_t storage) {
                  got = ReceiveAll(ios, disk, storage, middle);
                });
    return got;
  }

  Received ReceiveAll(lt::io_context& ios, lt::disk_interface& disk, lt::storage_index_t storage,
                      const Middle& middle) {
    Received got;
    const auto requests = Blocks();
    std::vector<std::size_t> order(requests.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    got.failed.assign(requests.size(), 0);
    got.hashes.resize(static_cast<std::size_t>(files_.num_pieces()));
    auto observer = std::make_shared<Observer>();
    std::size_t left = requests.size() + got.hashes.size();
    std::size_t written = 0;
    if (!middle) got.middleDone = true;
    for (std::size_t n = 0; n < order.size(); ++n) {
      if (middle && n == order.size() / 2) {
        got.issuedBeforeMiddle = n;
        middle(disk, storage, [&] {
          got.middleDone = true;
          got.writtenBeforeMiddle = written;
        });
      }
      const std::size_t i = order[n];
      const lt::peer_request& r = requests[i];
      const auto at = static_cast<std::size_t>(
          static_cast<std::int64_t>(static_cast<int>(r.piece)) * files_.piece_length() + r.start);
      const std::string bytes = all_.substr(at, static_cast<std::size_t>(r.length));
      got.held += disk.async_write(storage, r, bytes.data(), observer, [&, i](lt::storage_error const& e) {
        got.failed[i] = e ? 1 : 0;
        ++written;
        --left;
      });
    }
    for (lt::piece_index_t p(0); p < files_.end_piece(); ++p)
      disk.async_hash(storage, p, {}, lt::disk_interface::v1_hash,
                      [&](lt::piece_index_t piece, lt::sha1_hash const& h, lt::storage_error const&) {
                        got.hashes[static_cast<std::size_t>(static_cast<int>(piece))] = h;
                        --left;
                      });
    disk.submit_jobs();
    RunUntil(ios, [&] { return left == 0 && got.middleDone; });
    EXPECT_EQ(left, 0u) << "writes or hashes never answered";
    bool stopped = false;
    disk.async_stop_torrent(storage, [&] { stopped = true; });
    disk.submit_jobs();
    RunUntil(ios, [&] { return stopped; });
    got.resumed = observer->calls;
    return got;
  }

  // What each piece of the package hashes to.
  std::vector<lt::sha1_hash> PieceHashes() const {
    std::vector<lt::sha1_hash> hashes;
    for (lt::piece_index_t p(0); p < files_.end_piece(); ++p)
      hashes.push_back(lt::hasher(all_.data() + static_cast<std::int64_t>(static_cast<int>(p)) * files_.piece_length(),
                                  files_.piece_size(p))
                           .final());
    return hashes;
  }

  // The package's files under `dir`, joined in torrent order (a missing file reads as nothing).
  std::string Joined(const fs::path& dir) const {
    std::string joined;
    for (lt::file_index_t f(0); f < files_.end_file(); ++f) {
      std::ifstream in(dir / files_.file_path(f), std::ios::binary);
      joined.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return joined;
  }

  fs::path root_;
  lt::file_storage files_;
  std::string all_;
  std::size_t openAfterReads_ = 0;  // the process's descriptors once every block was read
};

TEST_F(PreadDiskIoTest, BlocksAreLibtorrentsBytesAcrossFileEndsAndTheShortLastPiece) {
  const auto ours = ReadAll(bt::detail::PreadHashDiskIo());
  const auto theirs = ReadAll(lt::mmap_disk_io_constructor);
  ASSERT_EQ(ours.size(), theirs.size());
  std::string joined;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_FALSE(ours[i].failed) << "block " << i;
    EXPECT_EQ(ours[i].bytes, theirs[i].bytes) << "block " << i;
    joined += ours[i].bytes;
  }
  EXPECT_EQ(joined, all_);
}

TEST_F(PreadDiskIoTest, BlockOfAMissingFileFailsAsLibtorrentsDoes) {
  fs::remove(root_ / "pkg/sub/c.bin");
  const auto ours = ReadAll(bt::detail::PreadHashDiskIo());
  const auto theirs = ReadAll(lt::mmap_disk_io_constructor);
  ASSERT_EQ(ours.size(), theirs.size());
  int failed = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].failed, theirs[i].failed) << "block " << i;
    if (!ours[i].failed) {
      EXPECT_EQ(ours[i].bytes, theirs[i].bytes) << "block " << i;
    }
    failed += ours[i].failed;
  }
  EXPECT_GT(failed, 0);
}

// A package of many small files: every block still reads right, and the
// back end keeps a bounded number of them open, not one per file.
TEST_F(PreadDiskIoTest, ManyFilesKeepFewDescriptorsOpen) {
  std::vector<std::pair<std::string, std::int64_t>> files;
  for (int i = 0; i < 600; ++i) files.emplace_back("pkg/many/" + std::to_string(i) + ".bin", 1000 + i);
  MakeFiles(files);
  const std::size_t before = OpenDescriptors();
  const auto ours = ReadAll(bt::detail::PreadHashDiskIo());
  std::string joined;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_FALSE(ours[i].failed) << "block " << i;
    joined += ours[i].bytes;
  }
  EXPECT_TRUE(joined == all_);
  EXPECT_LT(openAfterReads_, before + 100) << "descriptors held for " << files.size() << " files";
}

// Blocks received in any order land in their files, folders made and
// executables marked, and each piece hashed right after its last write is
// issued hashes what was received.
TEST_F(PreadDiskIoTest, ReceivedBlocksLandInTheirFilesBeforeTheirPieceIsHashed) {
  MakeFiles(
      {{"pkg/a.bin", 40000}, {"pkg/b.bin", 1}, {"pkg/sub/deeper/c.bin", 90000}, {"pkg/d.bin", 0}, {"pkg/run.sh", 9266}},
      {"pkg/run.sh"});
  const fs::path dest = root_ / "dest";
  const Received got = Receive(dest);
  for (std::size_t i = 0; i < got.failed.size(); ++i) EXPECT_FALSE(got.failed[i]) << "block " << i;
  EXPECT_EQ(got.hashes, PieceHashes());
  EXPECT_TRUE(Joined(dest) == all_);
  EXPECT_TRUE(fs::exists(dest / "pkg/d.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((dest / "pkg/run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the executable lost its mark";
  ASSERT_EQ(::stat((dest / "pkg/a.bin").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
}

// Calls on the files as a whole wait for the writes issued before them: a
// move asked for halfway through answers after them, finds every earlier
// block in the files and takes it along, and the blocks received after it
// go to the new place. Moved to another file system where there is one
// (libtorrent then copies: a late write would land in the old copy).
TEST_F(PreadDiskIoTest, AMoveWaitsForEarlierWritesAndLaterOnesFollowIt) {
  const fs::path first = root_ / "first";
  fs::path moved = root_ / "moved";
  struct stat here {};
  struct stat shm {};
  if (::stat(root_.parent_path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
      ::access("/dev/shm", W_OK) == 0)
    moved = fs::path("/dev/shm") / root_.filename();
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{moved};
  const Received got =
      Receive(first, 32 << 20, [&](lt::disk_interface& disk, lt::storage_index_t storage, std::function<void()> done) {
        disk.async_move_storage(storage, moved.string(), lt::move_flags_t::always_replace_files,
                                [done](lt::status_t, std::string const&, lt::storage_error const& e) {
                                  EXPECT_FALSE(e) << e.ec.message();
                                  done();
                                });
      });
  for (std::size_t i = 0; i < got.failed.size(); ++i) EXPECT_FALSE(got.failed[i]) << "block " << i;
  EXPECT_GE(got.writtenBeforeMiddle, got.issuedBeforeMiddle) << "the move answered before earlier writes";
  EXPECT_EQ(got.hashes, PieceHashes());
  EXPECT_TRUE(Joined(moved) == all_);
  EXPECT_FALSE(fs::exists(first / "pkg/a.bin"));
}

// A queue beyond its bound answers "full" so that libtorrent stops reading
// from the peer, and tells the peer to go on once it has drained; nothing
// received is lost on the way.
TEST_F(PreadDiskIoTest, AFullQueueHoldsThePeerBackUntilItDrains) {
  MakeFiles({{"pkg/big.bin", 6 << 20}});
  const fs::path dest = root_ / "dest";
  const Received got = Receive(dest, 1 << 20);
  EXPECT_GT(got.held, 0);
  EXPECT_GT(got.resumed, 0);
  for (std::size_t i = 0; i < got.failed.size(); ++i) EXPECT_FALSE(got.failed[i]) << "block " << i;
  EXPECT_EQ(got.hashes, PieceHashes());
  EXPECT_TRUE(Joined(dest) == all_);
}

// A block received twice (two peers in the end game, or a bad copy and a
// good one) lands as the later one, and its piece hashes as its file holds it.
TEST_F(PreadDiskIoTest, APieceHashesAsItsFileHoldsIt) {
  struct Case {
    const char* name;
    bool spoiltLast;  // the bad copy of the block comes after the good one
  };
  for (const Case& c : {Case{"good copy last", false}, Case{"bad copy last", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path dest = root_ / "dest" / c.name;
    lt::sha1_hash hash;
    WithStorage(bt::detail::PreadHashDiskIo(), dest, 32 << 20,
                [&](lt::io_context& ios, lt::disk_interface& disk, lt::storage_index_t storage) {
                  std::string bad = all_.substr(0, 16 << 10);
                  for (char& ch : bad) ch = static_cast<char>(ch ^ 0x5a);
                  int left = 0;
                  const auto write = [&](const lt::peer_request& r, const char* bytes) {
                    ++left;
                    disk.async_write(storage, r, bytes, nullptr, [&](lt::storage_error const& e) {
                      EXPECT_FALSE(e);
                      --left;
                    });
                  };
                  const lt::peer_request first{lt::piece_index_t(0), 0, 16 << 10};
                  if (c.spoiltLast) write(first, all_.data());
                  else write(first, bad.data());
                  write({lt::piece_index_t(0), 16 << 10, 16 << 10}, all_.data() + (16 << 10));
                  if (c.spoiltLast) write(first, bad.data());
                  else write(first, all_.data());
                  ++left;
                  disk.async_hash(storage, lt::piece_index_t(0), {}, lt::disk_interface::v1_hash,
                                  [&](lt::piece_index_t, lt::sha1_hash const& h, lt::storage_error const&) {
                                    hash = h;
                                    --left;
                                  });
                  disk.submit_jobs();
                  RunUntil(ios, [&] { return left == 0; });
                  EXPECT_EQ(left, 0);
                });
    const std::string file = Joined(dest).substr(0, 32 << 10);
    EXPECT_EQ(hash, lt::hasher(file.data(), static_cast<int>(file.size())).final());
    EXPECT_EQ(hash == PieceHashes()[0], !c.spoiltLast);
  }
}

// One worker serves the peers' reads and the others hash, a lone one does
// both: with any count, every read and every hash asked at once is answered.
TEST_F(PreadDiskIoTest, ReadsAndHashesAskedTogetherAreAllAnsweredWithAnyNumberOfWorkers) {
  for (const int workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    WithStorage(
        bt::detail::PreadHashDiskIo(), root_, 32 << 20,
        [&](lt::io_context& ios, lt::disk_interface& disk, lt::storage_index_t storage) {
          const auto requests = Blocks();
          const auto expected = PieceHashes();
          std::vector<std::string> got(requests.size());
          std::vector<lt::sha1_hash> hashes(expected.size());
          std::size_t left = requests.size() + expected.size();
          for (std::size_t i = 0; i < requests.size(); ++i) {
            disk.async_read(storage, requests[i], [&, i](lt::disk_buffer_holder buffer, lt::storage_error const&) {
              if (buffer) got[i].assign(buffer.data(), static_cast<std::size_t>(requests[i].length));
              --left;
            });
            // Each piece's hash asked among the reads: pieces spread over the blocks.
            const std::size_t piece = i * expected.size() / requests.size();
            if (i == 0 || piece != (i - 1) * expected.size() / requests.size())
              disk.async_hash(storage, lt::piece_index_t(static_cast<int>(piece)), {}, lt::disk_interface::v1_hash,
                              [&, piece](lt::piece_index_t, lt::sha1_hash const& h, lt::storage_error const&) {
                                hashes[piece] = h;
                                --left;
                              });
          }
          disk.submit_jobs();
          RunUntil(ios, [&] { return left == 0; });
          ASSERT_EQ(left, 0u);
          std::string joined;
          for (const std::string& block : got) joined += block;
          EXPECT_EQ(joined, all_);
          EXPECT_EQ(hashes, expected);
        },
        workers);
  }
}

// A file that cannot be written (here a folder stands where it goes) fails
// the blocks that touch it, as libtorrent's own writes fail; the others land.
TEST_F(PreadDiskIoTest, ABlockThatCannotBeWrittenFailsAndTheOthersLand) {
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest / "pkg/sub/c.bin");
  const Received got = Receive(dest);
  const auto requests = Blocks();
  int failed = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    bool touches = false;
    for (const lt::file_slice& s : files_.map_block(requests[i].piece, requests[i].start, requests[i].length))
      touches |= files_.file_path(s.file_index) == "pkg/sub/c.bin";
    EXPECT_EQ(static_cast<bool>(got.failed[i]), touches) << "block " << i;
    failed += touches;
  }
  EXPECT_GT(failed, 0);
  std::ifstream a(dest / "pkg/a.bin", std::ios::binary);
  const std::string aBytes((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(aBytes == all_.substr(0, 40000));
}

}  // namespace
