// Differences made and applied in memory: round trips over a table of
// shapes, and forged or damaged differences refused by the reader or the
// applier with the right outcome.
#include "tools/tvr/tests/test_data.h"

namespace {
using namespace tvr_test;

// What an apply in memory gave: its outcome, the bytes written before it stopped, and any error
// text.
struct applied {
  tvr::outcome result;
  bytes out;
  std::string error;
};

// Does in memory what apply_file does with files: an unreadable header is bad_difference,
// otherwise apply_frames runs directly, with no is_source_of call first, so a row that only
// changes the source digest still applies.
applied apply_diff(const bytes& diff, const bytes& source) {
  applied a;
  tvr::memory_source in(diff);
  tvr::diff_header h;
  if (!tvr::read_header(in, h, a.error)) {
    a.result = tvr::outcome::bad_difference;
    return a;
  }
  tvr::memory_sink sink;
  a.result = tvr::apply_frames(h, in, source, sink, a.error);
  // Kept even on failure, so a caller can see what was written before the error.
  a.out = std::move(sink.bytes);
  return a;
}

TEST(TvrPatch, RoundTripsOverShapesAndSegmentBoundaries) {
  const bytes base = noise(300'000, 1);
  // With 65536-byte segments the 300,000-byte base spans five segments, the last 37,856 bytes
  // long.
  const std::uint64_t seg = 64 << 10;  // 65536
  bytes inserted = base;  // a block inserted near the start shifts everything after it
  inserted.insert(inserted.begin() + 1000, 5000, 0x5a);
  bytes moved(base.begin() + 150'000, base.end());  // halves swapped: far matches
  moved.insert(moved.end(), base.begin(), base.begin() + 150'000);
  struct row {
    const char* name;
    bytes source, target;
    std::uint64_t segment_size;
  };
  // Rows cover empty sides, sizes exactly at, one under and one over the 262,144-byte mark of four
  // segments, a 301-byte target cut into 301 one-byte segments, and moves that put matching bytes
  // far from the same offset.
  const std::vector<row> rows = {
      {"empty to empty", {}, {}, seg},
      {"empty to data", {}, noise(100'000, 2), seg},
      {"data to empty", base, {}, seg},
      {"identical", base, base, seg},
      {"scattered edits", base, scattered_edit(base, 40, 17, 3), seg},
      {"grown", base, [&] { bytes b = base; auto t = noise(90'000, 4); b.insert(b.end(), t.begin(), t.end()); return b; }(), seg},
      {"shrunk", base, bytes(base.begin(), base.begin() + 123'457), seg},
      {"exactly four segments", base, bytes(base.begin(), base.begin() + 4 * seg), seg},
      {"one byte under a boundary", base, bytes(base.begin(), base.begin() + 4 * seg - 1), seg},
      {"one byte over a boundary", base, bytes(base.begin(), base.begin() + 4 * seg + 1), seg},
      {"one-byte segments", bytes(base.begin(), base.begin() + 300), scattered_edit(bytes(base.begin(), base.begin() + 301), 3, 2, 5), 1},
      {"many segments", base, scattered_edit(base, 200, 3, 6), 1024},
      {"insertion", base, inserted, seg},
      {"halves swapped", base, moved, seg},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes diff = make(r.source, r.target, r.segment_size);
    const applied a = apply_diff(diff, r.source);
    ASSERT_EQ(a.result, tvr::outcome::ok) << a.error;
    EXPECT_TRUE(a.out == r.target);
  }
}

// 2,000,000 bytes in 256 KiB segments make eight frames; an identical target must cost under 2,000
// bytes in all, and the edited one at most twice its 2,560 changed bytes plus that overhead,
// 7,120.
TEST(TvrPatch, DifferenceSizeFollowsTheChangedBytes) {
  const bytes base = noise(2'000'000, 7);
  EXPECT_LT(make(base, base, 256 << 10).size(), 2'000u);
  // 40 changes of 64 random bytes: 2560 bytes that cannot compress.
  const std::size_t edited = make(base, scattered_edit(base, 40, 64, 8), 256 << 10).size();
  EXPECT_LT(edited, 2560u * 2 + 2'000u);
}

TEST(TvrPatch, AnotherSourceIsRefusedBeforeDecoding) {
  const bytes source = noise(50'000, 9);
  const bytes diff = make(source, scattered_edit(source, 4, 8, 10), 16 << 10);
  bytes other = source;
  other[25'000] ^= 1;
  tvr::memory_source in(diff);
  tvr::diff_header h;
  std::string error;
  ASSERT_TRUE(tvr::read_header(in, h, error));
  EXPECT_FALSE(tvr::is_source_of(h, other));
  EXPECT_TRUE(tvr::is_source_of(h, source));
  // A source one byte short comes back as wrong_source from apply_frames itself, since apply_diff
  // makes no other check.
  EXPECT_EQ(apply_diff(diff, bytes(source.begin(), source.end() - 1)).result, tvr::outcome::wrong_source);
}

TEST(TvrPatch, ForgedAndDamagedDifferencesAreRefused) {
  const bytes source = noise(100'000, 11);
  // 100,000 bytes in 32 KiB segments are three full segments and 1,696 bytes, hence four entries;
  // frames is where the first frame starts after the header and the table.
  const bytes good = make(source, scattered_edit(source, 10, 30, 12), 32 << 10);  // 4 segments
  ASSERT_EQ(get64(good, kCountAt), 4u);
  const std::size_t frames = tvr::frames_offset(4);
  using edit = std::function<void(bytes&)>;
  struct row {
    const char* name;
    edit forge;
    tvr::outcome expected;
  };
  const std::vector<row> rows = {
      {"empty", [](bytes& d) { d.clear(); }, tvr::outcome::bad_difference},
      {"header only", [](bytes& d) { d.resize(tvr::kHeaderBytes); }, tvr::outcome::bad_difference},
      {"cut in the table", [](bytes& d) { d.resize(tvr::kHeaderBytes + 30); }, tvr::outcome::bad_difference},
      {"cut in the last frame", [](bytes& d) { d.pop_back(); }, tvr::outcome::bad_difference},
      {"a byte appended", [](bytes& d) { d.push_back(0); }, tvr::outcome::bad_difference},
      {"another magic", [](bytes& d) { d[0] = 'X'; }, tvr::outcome::bad_difference},
      {"another version", [](bytes& d) { d[8] = 2; reseal(d); }, tvr::outcome::bad_difference},
      {"header damaged", [](bytes& d) { d[kSourceSizeAt] ^= 1; }, tvr::outcome::bad_difference},
      {"wrong result digest", [](bytes& d) { d[kTargetDigestAt] ^= 1; reseal(d); }, tvr::outcome::result_mismatch},
      {"wrong source digest", [](bytes& d) { d[kSourceDigestAt] ^= 1; reseal(d); }, tvr::outcome::ok},
      {"huge result size", [](bytes& d) { put64(d, kTargetSizeAt, std::uint64_t{1} << 62); reseal(d); }, tvr::outcome::bad_difference},
      {"huge result, matching count",
       [](bytes& d) {
         // 2^62 / 32768 is 2^47 segments, so the count agrees with the declared size instead of
         // contradicting it.
         put64(d, kTargetSizeAt, std::uint64_t{1} << 62);
         put64(d, kCountAt, (std::uint64_t{1} << 62) / (32 << 10));
       },
       tvr::outcome::bad_difference},
      {"zero segment size", [](bytes& d) { put64(d, kSegmentSizeAt, 0); reseal(d); }, tvr::outcome::bad_difference},
      {"2 GiB segments", [](bytes& d) { put64(d, kSegmentSizeAt, std::uint64_t{1} << 31); reseal(d); }, tvr::outcome::bad_difference},
      {"reference past the source", [](bytes& d) { put64(d, entry_at(1, 0), 90'000); reseal(d); }, tvr::outcome::bad_difference},
      {"reference length wraps", [](bytes& d) { put64(d, entry_at(1, 1), ~std::uint64_t{0}); reseal(d); }, tvr::outcome::bad_difference},
      {"huge frame length", [](bytes& d) { put64(d, entry_at(0, 2), std::uint64_t{1} << 63); reseal(d); }, tvr::outcome::bad_difference},
      {"zero frame length", [](bytes& d) { put64(d, entry_at(0, 2), 0); reseal(d); }, tvr::outcome::bad_difference},
      {"frame lengths shifted by one",
       [](bytes& d) {
         // One byte moves from the first frame's length to the second's; the total is unchanged,
         // so the table still accounts for every byte and only decoding fails.
         put64(d, entry_at(0, 2), get64(d, entry_at(0, 2)) + 1);
         put64(d, entry_at(1, 2), get64(d, entry_at(1, 2)) - 1);
         reseal(d);
       },
       tvr::outcome::result_mismatch},
      {"frames swapped in the table",
       [](bytes& d) {
         // Swaps field 0 of entries 0 and 1, the reference offset that the "reference past the
         // source" row sets, so each frame decodes against the other's source range.
         const auto a = get64(d, entry_at(0, 0));
         put64(d, entry_at(0, 0), get64(d, entry_at(1, 0)));
         put64(d, entry_at(1, 0), a);
         reseal(d);
       },
       tvr::outcome::result_mismatch},
      {"a frame's byte flipped", [=](bytes& d) { d[frames + 40] ^= 0x40; }, tvr::outcome::result_mismatch},
      {"a frame's checksum flipped", [=](bytes& d) { d[frames + get64(d, entry_at(0, 2)) - 1] ^= 1; }, tvr::outcome::result_mismatch},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes diff = good;
    // Each row starts from a fresh copy of good, so one forgery never carries into the next.
    r.forge(diff);
    const applied a = apply_diff(diff, source);
    EXPECT_EQ(a.result, r.expected) << a.error;
  }
}

}  // namespace
