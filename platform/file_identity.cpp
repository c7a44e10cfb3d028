/*
 * Fills a file_identity from one stat call, converting the modification and change times to
 * nanoseconds; a failed stat gives nothing.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace platform {

namespace {

// For example, 2 s and 500 ns give 2000000500.
std::int64_t Nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<file_identity> identify_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size),  Nanoseconds(st.st_mtim),
                       Nanoseconds(st.st_ctim),                S_ISREG(st.st_mode)};
}

}  // namespace platform
