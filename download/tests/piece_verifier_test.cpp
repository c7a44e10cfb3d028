// The piece verifier on its own: pieces of installed files checked against
// a torrent's hashes, a damaged or missing file failing only its pieces.

#include "download/piece_verifier.h"
#include "download/tests/peers.h"
#include "download/tests/temp_folder.h"

#include <gtest/gtest.h>

#include <future>

namespace {

namespace fs = std::filesystem;

// Builds a game folder of two files, each exactly two kPiece pieces, plus a torrent over it, so
// every verification yields four results in file order: a.bin is pieces 0 and 1, b.bin is pieces 2
// and 3.
class PieceVerifierTest : public testing::Test {
 protected:
  static constexpr int kPiece = 16 * 1024;
  void SetUp() override {
    home = tasktest::MakeTempFolder();
    fs::create_directories(home / "apps" / "Game");
    // Two files of two pieces each (the second file starts a new run of pieces).
    std::ofstream(home / "apps" / "Game" / "a.bin", std::ios::binary) << std::string(2 * kPiece, 'a');
    std::ofstream(home / "apps" / "Game" / "b.bin", std::ios::binary) << std::string(2 * kPiece, 'b');
    dltest::MakeTorrent(home / "apps" / "Game", home / "game.torrent", kPiece);
  }
  void TearDown() override { fs::remove_all(home); }
  // Loads the torrent and checks it against the apps folder, the parent of the torrent's Game
  // folder. The callback's per-piece vector arrives through a promise, and the wait is capped at
  // 30 s. If the load fails, the test fails and an empty vector is returned.
  std::vector<std::uint8_t> Verify() {
    auto ti = download::PieceVerifier::Load((home / "game.torrent").string());
    EXPECT_TRUE(ti);
    if (!ti) return {};
    std::promise<std::vector<std::uint8_t>> result;
    download::PieceVerifier verifier;
    verifier.Add(ti, (home / "apps").string(), [&](std::vector<std::uint8_t> pieces) { result.set_value(pieces); });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
  fs::path home;
};

TEST_F(PieceVerifierTest, AnIntactGameHasEveryPiece) {
  EXPECT_EQ(Verify(), (std::vector<std::uint8_t>{1, 1, 1, 1}));
}

TEST_F(PieceVerifierTest, ADamagedOrMissingFileFailsItsOwnPiecesOnly) {
  {
    std::fstream a(home / "apps" / "Game" / "a.bin", std::ios::binary | std::ios::in | std::ios::out);
    // Offset kPiece + 5 is byte 16389, and 16389 / 16384 = 1, so only piece 1 (a.bin's second
    // piece) turns bad.
    a.seekp(kPiece + 5);
    a.put('x');
  }
  EXPECT_EQ(Verify(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
  // The earlier damage to a.bin stays, so piece 1 still fails, and the missing b.bin now fails
  // pieces 2 and 3 as well.
  fs::remove(home / "apps" / "Game" / "b.bin");
  EXPECT_EQ(Verify(), (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(PieceVerifierTest, WhatIsNoTorrentIsNotLoaded) {
  // A bencoded dictionary whose info entry is an integer rather than a dictionary must not load,
  // and neither must a path that does not exist.
  std::ofstream(home / "junk.torrent") << "d4:infoi1ee";
  EXPECT_FALSE(download::PieceVerifier::Load((home / "junk.torrent").string()));
  EXPECT_FALSE(download::PieceVerifier::Load((home / "missing.torrent").string()));
}

}  // namespace
