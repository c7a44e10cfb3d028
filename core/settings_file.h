#pragma once
// setting.json on disk: read whole, and replaced whole (temporary file,
// flush, rename) so that a crash in the middle of a save leaves the previous
// file. Contents are numbered in the order they were taken from memory; a
// content older than the one on disk is not written, so saves that race
// end with the last state.

#include "core/detail/atomic_file.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path Path() const { return folder_ / "setting.json"; }
  // The file's bytes; nothing when it is not a readable file.
  std::optional<std::string> Read() const;
  // Writes `text`, the content numbered `generation`; true also when a later
  // content is on disk already.
  bool Commit(const std::string& text, std::uint64_t generation);
  // Tests only: see core::detail::replace_file.
  void SetBeforeReplaceHook(core::detail::before_replace_hook hook);

 private:
  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::uint64_t written_ = 0;  // the generation on disk
  core::detail::before_replace_hook beforeReplace_;
};
