/*
 * Byte helpers for tests that forge a stored difference, a scratch folder per test and a
 * child-process runner. put64 and get64 handle 64-bit fields least significant byte first; reseal
 * reads the entry count with get64 and stores a fresh XXH3 check after the table with put64.
 */
#include "tools/tvr/tests/test_data.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tvr_test {

// Example: v = 0x0102 gives b[at] = 0x02, b[at+1] = 0x01, then six zero bytes; at + 8 must not
// pass b.size(), as indexing is unchecked.
void put64(bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get64(const bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

void reseal(bytes& diff) {
  // The check covers the header and the entry table, so a forged count moves where it sits; a
  // position past the end leaves the bytes alone.
  const std::size_t checked = tvr::kHeaderBytes + get64(diff, kCountAt) * tvr::kEntryBytes;
  if (checked + tvr::kCheckBytes > diff.size()) return;
  put64(diff, checked, XXH3_64bits(diff.data(), checked));
}

}  // namespace tvr_test

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>

extern char** environ;

namespace tvr_test {

temp_dir::temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tvr-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(templ.data()), nullptr);
  path_ = templ;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> temp_dir::names() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tvr_test
