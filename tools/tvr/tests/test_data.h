#pragma once
// Bytes for the tvr tests: deterministic noise, edits of it, and the field
// offsets of a stored difference for tests that forge one.

#include "tools/tvr/patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tvr_test {

using bytes = std::vector<std::uint8_t>;

inline bytes noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(g() >> 56);
  return b;
}

// `count` changes of `length` bytes spread evenly over the data.
inline bytes scattered_edit(bytes b, int count, std::size_t length, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  for (int i = 0; i < count && !b.empty(); ++i) {
    const std::size_t at = b.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(count);
    for (std::size_t j = at; j < std::min(b.size(), at + length); ++j) b[j] = static_cast<std::uint8_t>(g());
  }
  return b;
}

inline bytes make(const bytes& source, const bytes& target, std::uint64_t segment_size, int level = 3) {
  tvr::memory_diff_sink sink;
  std::string error;
  tvr::make_options options;
  options.segment_size = segment_size;
  options.level = level;
  EXPECT_EQ(tvr::make_diff(source, target, options, sink, error), tvr::outcome::ok) << error;
  return sink.bytes;
}

inline void write_file(const std::filesystem::path& p, const bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Stored field offsets (README.md).
inline constexpr std::size_t kSegmentSizeAt = 16, kSourceSizeAt = 24, kTargetSizeAt = 32, kCountAt = 40,
                             kSourceDigestAt = 48, kTargetDigestAt = 64;
inline std::uint64_t entry_at(std::size_t index, std::size_t field) {
  return tvr::kHeaderBytes + index * tvr::kEntryBytes + field * 8;
}

void put64(bytes& b, std::size_t at, std::uint64_t v);
std::uint64_t get64(const bytes& b, std::size_t at);
// Recomputes the table's check value after a forged field, so the reader
// gets past it to the check under test.
void reseal(bytes& diff);

}  // namespace tvr_test

namespace tvr_test {

// A fresh folder for one test, removed afterwards.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The names in the folder, sorted.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

// Runs a program with the arguments (no shell); its exit code, -1 when it
// could not run.
int run(const std::vector<std::string>& argv);

}  // namespace tvr_test
