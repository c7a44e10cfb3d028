#pragma once
// Replacing a small file so that a crash at any moment leaves either the old
// or the new content, never a truncated file.

#include <filesystem>
#include <functional>
#include <string_view>

namespace core::detail {

// Test seam: called after the temporary file is written and flushed to disk,
// before it replaces the target; returning false abandons the replacement as
// a crash at that point would.
using before_replace_hook = std::function<bool(const std::filesystem::path& temporary)>;

// Writes `content` to a new "<target>.tmp" (mode 0600; whatever was at that
// name is removed, a link there is never followed), flushes it to disk,
// renames it over `target` and flushes the folder. False (target untouched)
// on any failure.
bool replace_file(const std::filesystem::path& target, std::string_view content,
                  const before_replace_hook& hook = {});

}  // namespace core::detail
