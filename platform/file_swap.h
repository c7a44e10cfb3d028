#pragma once
// Replacing a whole folder at once: the two paths trade places in one step
// (renameat2 with RENAME_EXCHANGE), so every reader sees either the old or
// the new folder, never a mix and never none, also if the process dies.

#include <filesystem>
#include <string>

namespace platform {

// Both paths must exist on one file system. 0 on success, else the errno
// (EXDEV across file systems, EINVAL where the file system cannot exchange).
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Flushes a folder's entries (after renames in it); false when it cannot.
bool sync_folder(const std::filesystem::path& folder);

// Writes the text to a temporary file beside `target` (mode 0600 unless the
// target exists, then its mode), flushes it and renames it over `target`.
// 0 on success, else the errno; `target` is unchanged on failure.
int replace_file_atomically(const std::filesystem::path& target, const std::string& text);

}  // namespace platform
