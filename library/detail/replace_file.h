#pragma once
// Replacing a small file of the library (manifests, play-time records) so
// that a crash at any moment leaves the old or the new content, never an
// empty or half-written file.

#include <string>
#include <string_view>

namespace library::detail {

// Writes "<target>.tmp", flushes it to disk and renames it over `target`.
// False (logged; the target untouched) on any failure.
bool write_whole_file(const std::string& target, std::string_view content);

// The whole file, or nothing when it cannot be read.
bool read_whole_file(const std::string& path, std::string& content);

}  // namespace library::detail
