#pragma once
// setting.json on disk: read whole, and replaced whole (temporary file,
// flush, rename) so that a crash in the middle of a save leaves the previous
// file. Contents are numbered in the order they were taken from memory; a
// content older than the one on disk is not written, so saves that race
// end with the last state.

#include "core/detail/atomic_file.h"
#include "platform/file_identity.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

class SettingsFile {
 public:
  using Stamp = platform::file_identity;
  // Changed long enough ago that a later change cannot carry the same change
  // time, however coarse the file system's clock.
  static bool Settled(const Stamp& stamp);

  explicit SettingsFile(std::filesystem::path folder) : folder_(std::move(folder)), file_(folder_ / "setting.json") {}

  const std::filesystem::path& Path() const { return file_; }
  // The file's bytes; nothing when it is not a readable file.
  std::optional<std::string> Read() const;
  // The file's stamp; nothing when it is not a regular file.
  std::optional<Stamp> CurrentStamp() const;
  // Writes `text`, the content numbered `generation`; true also when a later
  // content is on disk already.
  bool Commit(const std::string& text, std::uint64_t generation);
  // Tests only: see core::detail::replace_file.
  void SetBeforeReplaceHook(core::detail::before_replace_hook hook);

 private:
  const std::filesystem::path folder_;
  const std::filesystem::path file_;
  std::mutex mutex_;
  std::uint64_t written_ = 0;  // the generation on disk
  core::detail::before_replace_hook beforeReplace_;
};
