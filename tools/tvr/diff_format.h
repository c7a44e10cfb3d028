#pragma once
// The tvr difference format: a header with the sizes and digests of the
// source and the result, a table of segments, and one zstd patch-from frame
// per segment of the result. README.md beside this file describes it byte by
// byte; this header holds its constants and its reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tvr {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'V', 'R', 'P', 'A', 'T', 'C', 'H'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 80;
inline constexpr std::size_t kEntryBytes = 24;
inline constexpr std::size_t kCheckBytes = 8;
// One segment of the result, and the source range one frame refers to, are at
// most 1 GiB each: together they stay within zstd's largest window (2 GiB).
inline constexpr std::uint64_t kMaxSegmentSize = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxReferenceSize = std::uint64_t{1} << 30;

using digest = std::array<std::uint8_t, 16>;  // XXH3-128, canonical (big-endian) form

digest digest_of(std::span<const std::uint8_t> data);

// Digest of data given in pieces.
class digester {
 public:
  digester();
  ~digester();
  digester(const digester&) = delete;
  digester& operator=(const digester&) = delete;
  void update(std::span<const std::uint8_t> data);
  digest finish() const;

 private:
  void* state_;
};

struct segment {
  std::uint64_t source_offset = 0;  // the source range the frame refers to
  std::uint64_t source_length = 0;
  std::uint64_t frame_length = 0;
  // Derived while reading: where the frame lies in the difference, and the
  // part of the result it makes.
  std::uint64_t frame_offset = 0;
  std::uint64_t target_offset = 0;
  std::uint64_t target_length = 0;
};

struct diff_header {
  std::uint64_t segment_size = 0;
  std::uint64_t source_size = 0;
  std::uint64_t target_size = 0;
  digest source_digest{};
  digest target_digest{};
  std::vector<segment> segments;
};

// Random access to the bytes of a difference (a file or memory).
class byte_source {
 public:
  virtual ~byte_source() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `out.size()` bytes at `offset`, or false.
  virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class memory_source final : public byte_source {
 public:
  explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads and checks the header and the segment table: the magic and version,
// the table's check value, the segment count against the sizes, every
// reference range inside the source, every frame length within what its
// segment can need, and the frames filling the rest exactly. Reads no more
// than the header and table, and allocates no more than the table's size,
// which the difference's own length bounds. False with a reason otherwise.
bool read_header(const byte_source& diff, diff_header& out, std::string& error);

// The header and table as stored, check value included.
std::vector<std::uint8_t> encode_header(const diff_header& header);

// Where the frames begin for a header with that many segments.
inline std::uint64_t frames_offset(std::uint64_t segment_count) {
  return kHeaderBytes + segment_count * kEntryBytes + kCheckBytes;
}

// The number of segments that cover `target_size` bytes.
inline std::uint64_t segment_count_for(std::uint64_t target_size, std::uint64_t segment_size) {
  return target_size / segment_size + (target_size % segment_size != 0 ? 1 : 0);
}

}  // namespace tvr
