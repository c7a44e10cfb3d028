// The kit's disk back end serves peers' block reads itself: every block it
// reads must be the bytes libtorrent's own back end reads, across file ends
// and in the last, short piece, and a block it cannot read must still fail
// the way libtorrent's does.
#include "download/detail/pread_hash_disk_io.h"

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

  // Writes the files (random bytes) and lays them out in 32 KiB pieces.
  void MakeFiles(const std::vector<std::pair<std::string, std::int64_t>>& files) {
    files_ = lt::file_storage();
    all_.clear();
    std::mt19937 random(7);
    for (const auto& [name, size] : files) {
      files_.add_file(name, size);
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

  // Every block of every piece (16 KiB, the last ones shorter) through one back end.
  std::vector<Block> ReadAll(const lt::disk_io_constructor_type& make) {
    lt::io_context ios;
    lt::settings_pack settings;
    settings.set_int(lt::settings_pack::hashing_threads, 2);
    lt::counters counters;
    std::unique_ptr<lt::disk_interface> disk = make(ios, settings, counters);
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
    const std::string path = root_.string();  // the parameters hold references
    lt::storage_params params(files_, nullptr, path, lt::storage_mode_sparse, priorities, lt::sha1_hash());
    lt::storage_holder storage = disk->new_torrent(params, nullptr);

    // libtorrent learns the files' sizes in its check (nothing to resume from: no hashing).
    bool checked = false;
    disk->async_check_files(storage, nullptr, {}, [&](lt::status_t, lt::storage_error const&) { checked = true; });
    disk->submit_jobs();
    RunUntil(ios, [&] { return checked; });

    std::vector<lt::peer_request> requests;
    for (lt::piece_index_t p(0); p < files_.end_piece(); ++p)
      for (int start = 0; start < files_.piece_size(p); start += 16 << 10)
        requests.push_back({p, start, std::min(16 << 10, files_.piece_size(p) - start)});
    // Twice: the second pass gets buffers the first one gave back, each
    // now holding a block of another length.
    std::vector<Block> blocks;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<Block> got(requests.size());
      std::size_t left = requests.size();
      for (std::size_t i = requests.size(); i-- > 0;)
        disk->async_read(
            storage, requests[i],
            [&, i](lt::disk_buffer_holder buffer, lt::storage_error const& error) {
              got[i].failed = static_cast<bool>(error);
              if (buffer) got[i].bytes.assign(buffer.data(), static_cast<std::size_t>(requests[i].length));
              --left;
            },
            {});
      disk->submit_jobs();
      RunUntil(ios, [&] { return left == 0; });
      EXPECT_EQ(left, 0u) << "reads never answered";
      for (std::size_t i = 0; pass == 1 && i < got.size(); ++i) {
        EXPECT_EQ(got[i].failed, blocks[i].failed) << "block " << i << " read again";
        if (!got[i].failed) EXPECT_TRUE(got[i].bytes == blocks[i].bytes) << "block " << i << " read again";
      }
      blocks = std::move(got);
    }
    openAfterReads_ = OpenDescriptors();
    storage.reset();
    disk->abort(true);
    ios.restart();
    ios.poll();
    return blocks;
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

}  // namespace
