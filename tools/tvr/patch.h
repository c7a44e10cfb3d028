#pragma once
// Making and applying tvr differences over bytes in memory (a mapped file is
// bytes in memory too); file handling is in patch_file.h.

#include "tools/tvr/diff_format.h"

#include <cstdint>
#include <span>
#include <string>

namespace tvr {

// The program's exit codes; also the results of the library's operations.
enum class outcome : int {
  ok = 0,
  usage = 1,             // bad command line
  bad_difference = 2,    // the difference cannot be read or is not a valid one
  wrong_source = 3,      // the source is not the one the difference was made from
  source_unreadable = 4, // the source cannot be opened or read
  output_failed = 5,     // the result cannot be written, flushed or renamed (a full disk)
  result_mismatch = 6,   // a frame does not decode, or the result fails its digest
  output_exists = 7,     // the output exists and -f was not given
};

const char* describe(outcome o);

// Where made or applied bytes go, in order.
class byte_sink {
 public:
  virtual ~byte_sink() = default;
  virtual bool write(std::span<const std::uint8_t> data) = 0;
};

class memory_sink final : public byte_sink {
 public:
  bool write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return true;
  }
  std::vector<std::uint8_t> bytes;
};

// Applies a difference whose header was read with read_header to `source`
// (which must already be known to be its source: size and digest checked by
// the caller). Writes exactly target_size bytes to `out` and checks every
// frame's length and content size and the result's digest. Nothing is
// allocated beyond one segment of the result and one frame.
outcome apply_frames(const diff_header& header, const byte_source& diff, std::span<const std::uint8_t> source,
                     byte_sink& out, std::string& error);

// Whether `source` is the difference's source (size, then digest).
bool is_source_of(const diff_header& header, std::span<const std::uint8_t> source);
// Whether `data` already is the difference's result (size, then digest).
bool is_result_of(const diff_header& header, std::span<const std::uint8_t> data);

struct make_options {
  std::uint64_t segment_size = std::uint64_t{256} << 20;
  int level = 3;  // zstd compression level
};

// A destination for a difference being made: the frames are written in order
// after the space of the header, and the header is written last at offset 0.
class diff_sink {
 public:
  virtual ~diff_sink() = default;
  virtual bool write(std::span<const std::uint8_t> data) = 0;
  virtual bool write_header(std::span<const std::uint8_t> header) = 0;
};

class memory_diff_sink final : public diff_sink {
 public:
  bool write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return true;
  }
  bool write_header(std::span<const std::uint8_t> header) override;
  std::vector<std::uint8_t> bytes;
};

// Makes the difference that turns `source` into `target`. Each segment of
// the target is one patch-from frame referring to the source range around
// the same offset (a quarter segment either side, at most kMaxReferenceSize).
outcome make_diff(std::span<const std::uint8_t> source, std::span<const std::uint8_t> target,
                  const make_options& options, diff_sink& out, std::string& error);

}  // namespace tvr
