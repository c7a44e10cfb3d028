#include "foundation/version.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace Trel {

namespace {

// The dotted numbers without leading zeros; nothing when a part is empty or
// holds anything but digits.
bool split_numbers(std::string_view text, std::vector<std::string_view>& parts) {
  while (true) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    parts.push_back(part);
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// Numbers of any length compared without converting them.
int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::string version_digits(std::string_view version) {
  std::string out;
  std::copy_if(version.begin(), version.end(), std::back_inserter(out), [](char c) { return c != '.'; });
  return out;
}

bool is_newer_version(std::string_view local, std::string_view remote) {
  std::vector<std::string_view> theirs;
  if (!split_numbers(remote, theirs)) return false;
  std::vector<std::string_view> ours;
  if (local.empty()) return true;
  if (!split_numbers(local, ours)) return true;  // an unreadable stamp: any release repairs it
  const std::size_t n = std::max(ours.size(), theirs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view a = i < ours.size() ? ours[i] : "0";
    const std::string_view b = i < theirs.size() ? theirs[i] : "0";
    if (int c = compare_numbers(a, b); c != 0) return c < 0;
  }
  return false;
}

namespace {
// The stamp's opening bytes. The reader's own copy of them (this constant)
// ends in a zero byte, not in a digit, so it is never taken for a stamp.
constexpr char kStampOpening[] = "\x01RavoFileVersion=";
constexpr std::size_t kOpeningSize = sizeof kStampOpening - 1;
constexpr std::size_t kMaxVersionSize = 64;
// The build puts the stamp in a program's first page: the first read is
// small, and a file without a stamp is still read to its end.
constexpr std::size_t kChunk = 64 << 10;

// The version after an opening at `at`, "" when it is not a whole stamp.
std::string stamp_at(const std::string& buffer, std::size_t at) {
  std::size_t begin = at + kOpeningSize;
  std::size_t end = buffer.find('\x02', begin);
  if (end == std::string::npos || end == begin || end - begin > kMaxVersionSize) return {};
  std::string text = buffer.substr(begin, end - begin);
  std::vector<std::string_view> parts;
  return split_numbers(text, parts) ? text : std::string();
}
}  // namespace

std::string read_version_stamp(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return {};
  // Read in chunks; the tail of one chunk is kept so that a stamp across the
  // boundary is still seen whole.
  std::string buffer;
  std::string chunk(kChunk, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    buffer.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    for (std::size_t at = buffer.find(kStampOpening, 0, kOpeningSize); at != std::string::npos;
         at = buffer.find(kStampOpening, at + 1, kOpeningSize)) {
      if (std::string text = stamp_at(buffer, at); !text.empty()) return text;
    }
    const std::size_t keep = kOpeningSize + kMaxVersionSize + 1;
    if (buffer.size() > keep) buffer.erase(0, buffer.size() - keep);
  }
  return {};
}

}  // namespace Trel
