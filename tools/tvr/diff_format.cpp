/*
 * Reads, validates and writes the fixed header and segment table of a tvr difference, and computes
 * the XXH3-128 digests stored in it. Every integer is little-endian. read_header first fetches the
 * 80-byte header and uses its segment count to read the header, the table and the 8-byte XXH3-64
 * check value as one piece. It verifies that check value, then walks the table, deriving each
 * segment's frame range and result range. encode_header produces the same bytes from a
 * diff_header, so the two functions must keep the same field offsets.
 */
#include "tools/tvr/diff_format.h"

#include <xxhash.h>
#if defined(__x86_64__)
// The library picks the widest vector unit of the machine it runs on.
#include <xxh_x86dispatch.h>
#define TVR_XXH3_128 XXH3_128bits_dispatch
#define TVR_XXH3_128_UPDATE XXH3_128bits_update_dispatch
#else
#define TVR_XXH3_128 XXH3_128bits
#define TVR_XXH3_128_UPDATE XXH3_128bits_update
#endif
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace tvr {
namespace {

// Little-endian: the bytes 01 00 00 00 00 00 00 00 load as 1.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The canonical form fixes the digest's byte order, so stored digests compare byte for byte
// whatever the machine's byte order.
digest to_digest(XXH128_hash_t h) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  digest d;
  std::memcpy(d.data(), c.digest, d.size());
  return d;
}

}  // namespace

digest digest_of(std::span<const std::uint8_t> data) { return to_digest(TVR_XXH3_128(data.data(), data.size())); }

// Each digester owns one XXH3 state, which is created and reset here and freed in the destructor;
// finish only reads the state, so update may continue after it.
digester::digester() : state_(XXH3_createState()) { XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_)); }
digester::~digester() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }
void digester::update(std::span<const std::uint8_t> data) {
  TVR_XXH3_128_UPDATE(static_cast<XXH3_state_t*>(state_), data.data(), data.size());
}
digest digester::finish() const { return to_digest(XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_))); }

bool memory_source::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Written so that no sum can overflow: with 10 bytes, an offset of 8 and a 3-byte read give 3 >
  // 2 and fail, while an offset of 11 fails on the first test.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

bool read_header(const byte_source& diff, diff_header& out, std::string& error) {
  const std::uint64_t total = diff.size();
  // The shortest valid difference is 88 bytes, the header plus the check value with no segments,
  // which is what a zero-length result has.
  if (total < kHeaderBytes + kCheckBytes) {
    error = "the difference is too short to be one";
    return false;
  }
  std::uint8_t head[kHeaderBytes];
  if (!diff.read_at(0, head)) {
    error = "the difference cannot be read";
    return false;
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), head)) {
    error = "not a tvr difference";
    return false;
  }
  // Bytes 8 to 11 hold the version, and bytes 12 to 15 must be zero.
  if (load32(head + 8) != kVersion || load32(head + 12) != 0) {
    error = "a tvr difference of another version";
    return false;
  }
  diff_header h;
  h.segment_size = load64(head + 16);
  h.source_size = load64(head + 24);
  h.target_size = load64(head + 32);
  const std::uint64_t count = load64(head + 40);
  std::memcpy(h.source_digest.data(), head + 48, 16);
  std::memcpy(h.target_digest.data(), head + 64, 16);

  // Checked before segment_count_for, which divides by the segment size.
  if (h.segment_size == 0 || h.segment_size > kMaxSegmentSize) {
    error = "the segment size is out of range";
    return false;
  }
  if (count != segment_count_for(h.target_size, h.segment_size)) {
    error = "the segment count does not match the result's size";
    return false;
  }
  // The table must fit in the difference before anything is allocated for it.
  if (count > (total - kHeaderBytes - kCheckBytes) / kEntryBytes) {
    error = "the segment table is longer than the difference";
    return false;
  }
  std::vector<std::uint8_t> table(kHeaderBytes + count * kEntryBytes + kCheckBytes);
  // Reads again from offset 0 so the check value covers the header and the table as one run of
  // bytes.
  if (!diff.read_at(0, table)) {
    error = "the difference cannot be read";
    return false;
  }
  const std::size_t checked = table.size() - kCheckBytes;
  if (XXH3_64bits(table.data(), checked) != load64(table.data() + checked)) {
    error = "the difference's header is damaged";
    return false;
  }

  std::uint64_t frame_offset = frames_offset(count);
  h.segments.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = table.data() + kHeaderBytes + i * kEntryBytes;
    segment& s = h.segments[i];
    s.source_offset = load64(e);
    s.source_length = load64(e + 8);
    s.frame_length = load64(e + 16);
    // Offsets follow from the index: a 10-byte result in segments of 4 gives offsets 0, 4 and 8
    // with lengths 4, 4 and 2.
    s.target_offset = i * h.segment_size;
    s.target_length = std::min(h.segment_size, h.target_size - s.target_offset);
    s.frame_offset = frame_offset;
    // Compared by subtraction so that offset plus length cannot wrap around.
    if (s.source_length > kMaxReferenceSize || s.source_offset > h.source_size ||
        s.source_length > h.source_size - s.source_offset) {
      error = "segment " + std::to_string(i) + " refers outside the source";
      return false;
    }
    // frame_offset never exceeds total here, because the table fit and each earlier frame passed
    // this same test.
    if (s.frame_length == 0 || s.frame_length > ZSTD_compressBound(s.target_length) ||
        s.frame_length > total - frame_offset) {
      error = "segment " + std::to_string(i) + " has an impossible frame length";
      return false;
    }
    frame_offset += s.frame_length;
  }
  // A difference with bytes after the last frame is refused, as is one that ends early.
  if (frame_offset != total) {
    error = "the frames do not fill the difference exactly";
    return false;
  }
  // out is assigned only on success; on any refusal it keeps what it held before.
  out = std::move(h);
  return true;
}

// Only the three stored segment fields are written; read_header derives the others again.
std::vector<std::uint8_t> encode_header(const diff_header& h) {
  std::vector<std::uint8_t> bytes(frames_offset(h.segments.size()));
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  store32(bytes.data() + 8, kVersion);
  store32(bytes.data() + 12, 0);
  store64(bytes.data() + 16, h.segment_size);
  store64(bytes.data() + 24, h.source_size);
  store64(bytes.data() + 32, h.target_size);
  store64(bytes.data() + 40, h.segments.size());
  std::memcpy(bytes.data() + 48, h.source_digest.data(), 16);
  std::memcpy(bytes.data() + 64, h.target_digest.data(), 16);
  std::uint8_t* e = bytes.data() + kHeaderBytes;
  for (const segment& s : h.segments) {
    store64(e, s.source_offset);
    store64(e + 8, s.source_length);
    store64(e + 16, s.frame_length);
    e += kEntryBytes;
  }
  // The check value covers every byte before it, which is exactly the range read_header verifies.
  store64(e, XXH3_64bits(bytes.data(), static_cast<std::size_t>(e - bytes.data())));
  return bytes;
}

}  // namespace tvr
