#include "core/settings_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

std::optional<std::string> SettingsFile::Read() const {
  std::error_code ec;
  const fs::path file = Path();
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

bool SettingsFile::Commit(const std::string& text, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A later content already on disk makes this one obsolete.
  if (generation <= written_) return true;
  // Every start saves the settings it has just read: when the file holds this
  // content already there is nothing to replace, nor a flush to wait for.
  if (Read() == text) {
    written_ = generation;
    return true;
  }
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (!core::detail::replace_file(Path(), text, beforeReplace_)) return false;
  written_ = generation;
  return true;
}

void SettingsFile::SetBeforeReplaceHook(core::detail::before_replace_hook hook) {
  std::lock_guard lock(mutex_);
  beforeReplace_ = std::move(hook);
}
