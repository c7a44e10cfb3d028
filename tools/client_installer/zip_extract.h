#pragma once
// Unpacking a client package (a ".zip") into a fresh folder, refusing any
// entry that would land outside it.
//
// Refused: absolute names (also "C:..." and "\\..."), names with a ".."
// part, links, encrypted entries, a name given twice, more than kMaxEntries
// entries, and an entry whose data does not match its CRC. Names with "\"
// are read with "/". Files keep only their executable bits (0755 or 0644).

#include <filesystem>
#include <string>

namespace client_installer {

inline constexpr std::size_t kMaxEntries = 200000;

struct extract_result {
  bool ok = false;
  std::string error;        // why it was refused
  std::size_t files = 0;    // regular files written
};

// `folder` must exist and be empty. On failure what was written stays for
// the caller to remove.
extract_result ExtractZip(const std::filesystem::path& zip, const std::filesystem::path& folder);

}  // namespace client_installer
