// Differences applied to files and through the program: a failed apply
// leaves the file as it was and no temporary behind, an interrupted one is
// finished by the next run, a full disk is refused, zstd's own patch-from
// frames agree with ours, and a file above 2 GiB round-trips.
#include "tools/tvr/patch_file.h"
#include "tools/tvr/tests/test_data.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace {
using namespace tvr_test;
namespace fs = std::filesystem;

const std::string kTvr = TVR_PROGRAM;

class TvrFile : public ::testing::Test {
 protected:
  temp_dir dir;
  bytes source = noise(200'000, 21);
  bytes target = scattered_edit(source, 12, 40, 22);
  fs::path game = dir / "game.pak";
  fs::path diff = dir / "game.dif";

  void SetUp() override {
    write_file(game, source);
    write_file(diff, make(source, target, 64 << 10));
  }
  tvr::outcome apply_in_place(std::string& error) {
    return tvr::apply_file({game.string(), diff.string(), game.string(), true}, error);
  }
};

TEST_F(TvrFile, AppliesInPlaceKeepingThePermissions) {
  fs::permissions(game, fs::perms(0750));
  std::string error;
  ASSERT_EQ(apply_in_place(error), tvr::outcome::ok) << error;
  EXPECT_TRUE(read_file(game) == target);
  EXPECT_EQ(fs::status(game).permissions(), fs::perms(0750));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"game.dif", "game.pak"}));
}

TEST_F(TvrFile, RefusedDifferencesLeaveTheFileAndNoTemporary) {
  const bytes good = read_file(diff);
  struct row {
    const char* name;
    bytes diff;
    tvr::outcome expected;
  };
  bytes wrong_digest = good;
  wrong_digest[kTargetDigestAt] ^= 1;
  reseal(wrong_digest);
  bytes bogus_frames = good;
  put64(bogus_frames, entry_at(0, 2), get64(good, entry_at(0, 2)) + 7);
  put64(bogus_frames, entry_at(1, 2), get64(good, entry_at(1, 2)) - 7);
  reseal(bogus_frames);
  bytes huge = good;
  put64(huge, kTargetSizeAt, std::uint64_t{1} << 60);
  put64(huge, kCountAt, (std::uint64_t{1} << 60) / (64 << 10));
  bytes damaged_frame = good;
  damaged_frame[tvr::frames_offset(4) + 100] ^= 0xff;
  bytes other_source = noise(200'000, 23);
  const std::vector<row> rows = {
      {"truncated", bytes(good.begin(), good.begin() + good.size() / 2), tvr::outcome::bad_difference},
      {"empty", {}, tvr::outcome::bad_difference},
      {"wrong result digest", wrong_digest, tvr::outcome::result_mismatch},
      {"bogus frame lengths", bogus_frames, tvr::outcome::result_mismatch},
      {"huge declared size", huge, tvr::outcome::bad_difference},
      {"damaged frame", damaged_frame, tvr::outcome::result_mismatch},
      {"made from another source", make(other_source, target, 64 << 10), tvr::outcome::wrong_source},
      {"not a difference", noise(5'000, 24), tvr::outcome::bad_difference},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(diff, r.diff);
    std::string error;
    EXPECT_EQ(apply_in_place(error), r.expected) << error;
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(read_file(game) == source);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"game.dif", "game.pak"}));
  }
}

TEST_F(TvrFile, ARunAfterAnInterruptedOneFinishesIt) {
  // A killed run left its temporary; a finished one had renamed already.
  write_file(dir / ".game.pak.tvr-a1b2c3", bytes(10, 1));
  write_file(dir / ".game.pak.tvr-keep-me", bytes(10, 1));  // not one of ours: other length
  std::string error;
  ASSERT_EQ(apply_in_place(error), tvr::outcome::ok) << error;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{".game.pak.tvr-keep-me", "game.dif", "game.pak"}));
  struct stat before {};
  ASSERT_EQ(::stat(game.c_str(), &before), 0);
  ASSERT_EQ(apply_in_place(error), tvr::outcome::ok) << error;  // again: already the result
  struct stat after {};
  ASSERT_EQ(::stat(game.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Applied to the result into another file, the result is copied.
  ASSERT_EQ(tvr::apply_file({game.string(), diff.string(), (dir / "copy").string(), false}, error), tvr::outcome::ok);
  EXPECT_TRUE(read_file(dir / "copy") == target);
}

// tvr killed at points spread over its run: the file is always the old one
// or the whole result, and the next run finishes the job and leaves no
// temporary behind.
TEST_F(TvrFile, AKilledRunLeavesTheOldFileOrTheResult) {
  const bytes big_source = noise(12 << 20, 26);
  const bytes big_target = scattered_edit(big_source, 150, 64, 27);
  write_file(diff, make(big_source, big_target, 1 << 20, 1));
  for (const int delay_ms : {0, 3, 10, 30, 60}) {
    SCOPED_TRACE(delay_ms);
    write_file(game, big_source);
    pid_t pid = 0;
    const std::string g = game.string(), d = diff.string();
    std::vector<char*> argv{const_cast<char*>(kTvr.c_str()), const_cast<char*>("-f"), const_cast<char*>(g.c_str()),
                            const_cast<char*>(d.c_str()), const_cast<char*>(g.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, kTvr.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bytes now = read_file(game);
    EXPECT_TRUE(now == big_source || now == big_target);
    EXPECT_EQ(run({kTvr, "-f", g, d, g}), 0);
    EXPECT_TRUE(read_file(game) == big_target);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"game.dif", "game.pak"}));
  }
}

TEST_F(TvrFile, ProgramExitCodes) {
  const std::string g = game.string(), d = diff.string(), out = (dir / "out").string();
  struct row {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<row> rows = {
      {"no paths", {}, 1},
      {"two paths", {g, d}, 1},
      {"unknown option", {"-x", g, d, out}, 1},
      {"bad cache size", {"-s-lots", g, d, out}, 1},
      {"bad segment size", {"--make", "--segment-size=2g", g, g, out}, 1},
      {"missing source", {"-f", g + ".none", d, out}, 4},
      {"missing difference", {"-f", g, d + ".none", out}, 2},
      {"source is a folder", {"-f", dir.path().string(), d, out}, 4},
      {"output is a folder", {"-f", g, d, dir.path().string()}, 5},
      {"output exists without -f", {g, d, g}, 7},
      {"to a new file", {"-s-512m", "-C-no", g, d, out}, 0},
      {"in place, as the client runs it", {"-s-4096m", "-f", "-C-no", g, d, g}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> argv{kTvr};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(run(argv), r.code);
  }
  EXPECT_TRUE(read_file(out) == target);
  EXPECT_TRUE(read_file(game) == target);
}

TEST_F(TvrFile, AFullDiskIsRefusedAndTheFileKept) {
  const bytes grown = [&] { bytes b = source; auto t = noise(600'000, 25); b.insert(b.end(), t.begin(), t.end()); return b; }();
  write_file(diff, make(source, grown, 64 << 10));
  fs::create_directory(dir / "disk");
  const fs::path report = dir / "report";
  // A 512 KiB file system of its own holds the 200 KB game but not the 800 KB result.
  const std::string script =
      "mount -t tmpfs -o size=512k tmpfs \"$1\" || exit 99\n"
      "cp \"$2\" \"$1/game.pak\" || exit 98\n"
      "\"$3\" -s-512m -f -C-no \"$1/game.pak\" \"$4\" \"$1/game.pak\"; echo \"rc=$?\" >\"$5\"\n"
      "cmp -s \"$2\" \"$1/game.pak\" && echo same >>\"$5\"\n"
      "ls -A \"$1\" >>\"$5\"\n";
  const int code = run({"unshare", "-Urm", "sh", "-c", script, "sh", (dir / "disk").string(), game.string(), kTvr,
                        diff.string(), report.string()});
  if (code == 99 || code < 0) GTEST_SKIP() << "no mount namespace here";
  const bytes text = read_file(report);
  EXPECT_EQ(std::string(text.begin(), text.end()), "rc=5\nsame\ngame.pak\n");
}

// A frame zstd --patch-from made, carried in our format, applies; and one of
// ours decodes with zstd -d --patch-from. One segment covering the file and
// a reference of the whole source is where the two mean the same.
TEST_F(TvrFile, AgreesWithZstdPatchFromOnOneSegment) {
  if (run({"zstd", "--version"}) != 0) GTEST_SKIP() << "no zstd program";
  write_file(dir / "new", target);
  ASSERT_EQ(run({"zstd", "-q", "-f", "--patch-from=" + game.string(), (dir / "new").string(), "-o",
                 (dir / "theirs.zst").string()}),
            0);
  tvr::diff_header h;
  h.segment_size = 1 << 20;
  h.source_size = source.size();
  h.target_size = target.size();
  h.source_digest = tvr::digest_of(source);
  h.target_digest = tvr::digest_of(target);
  const bytes theirs = read_file(dir / "theirs.zst");
  h.segments.push_back({0, source.size(), theirs.size()});
  bytes wrapped = tvr::encode_header(h);
  wrapped.insert(wrapped.end(), theirs.begin(), theirs.end());
  write_file(diff, wrapped);
  std::string error;
  ASSERT_EQ(tvr::apply_file({game.string(), diff.string(), (dir / "from_theirs").string(), false}, error),
            tvr::outcome::ok)
      << error;
  EXPECT_TRUE(read_file(dir / "from_theirs") == target);

  const bytes ours = make(source, target, 1 << 20);
  write_file(dir / "ours.zst", bytes(ours.begin() + tvr::frames_offset(1), ours.end()));
  ASSERT_EQ(run({"zstd", "-q", "-d", "-f", "--patch-from=" + game.string(), (dir / "ours.zst").string(), "-o",
                 (dir / "from_ours").string()}),
            0);
  EXPECT_TRUE(read_file(dir / "from_ours") == target);
}

// Offsets past 2 GiB in a sparse file: edits straddling the mark and near
// the end, the file grown. It makes and writes over 2 GiB (about half a
// minute and 2 GiB of disk writes here), so it runs when TVR_LARGE_TESTS is
// set, as bench/tvr_bench.sh does.
TEST(TvrLargeFile, RoundTripsAFileAbove2GiB) {
  if (std::getenv("TVR_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set TVR_LARGE_TESTS=1 to run";
  const std::uint64_t size = (std::uint64_t{1} << 31) + (std::uint64_t{1} << 25);
  temp_dir dir;
  const bytes block = noise(1 << 20, 31);
  const bytes edited = scattered_edit(block, 16, 100, 32);
  const std::uint64_t marks[] = {(std::uint64_t{1} << 31) - (1 << 19), size - (1 << 20)};
  auto sparse = [&](const fs::path& p, const bytes& b, std::uint64_t length) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    for (const std::uint64_t at : marks) {
      ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
    }
    ::close(fd);
  };
  if (fs::space(dir.path()).available < 3 * size) GTEST_SKIP() << "not enough disk for the result";
  sparse(dir / "old", block, size);
  sparse(dir / "new", edited, size + 4096);
  tvr::make_options options;
  options.segment_size = std::uint64_t{1} << 28;
  options.level = 1;
  std::string error;
  ASSERT_EQ(tvr::make_file((dir / "old").string(), (dir / "new").string(), (dir / "d").string(), options, error),
            tvr::outcome::ok)
      << error;
  EXPECT_LT(fs::file_size(dir / "d"), std::uintmax_t{1} << 20);
  ASSERT_EQ(tvr::apply_file({(dir / "old").string(), (dir / "d").string(), (dir / "old").string(), true}, error),
            tvr::outcome::ok)
      << error;
  EXPECT_EQ(fs::file_size(dir / "old"), size + 4096);
  const int fd = ::open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
  bytes back(edited.size());
  for (const std::uint64_t at : marks) {
    ASSERT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(at)), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == edited);
  }
  ::close(fd);
}

}  // namespace
