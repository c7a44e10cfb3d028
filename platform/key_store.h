#pragma once
// The per-user key store that stands in for the Windows registry.
//
// One SQLite file holds every value as (root, key path, value name) -> text.
// Roots ("HKEY_CURRENT_USER", ...), key paths ("SOFTWARE\Ravo\Ravo") and
// value names are compared without letter case, as the registry does (ASCII
// letters); the text keeps its bytes. There is one view: 32-bit and 64-bit
// readers see the same values. Several processes (the client core, the
// registrar, the updater) may use the file at once: writes are single SQL
// statements under WAL with a busy time-out.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace platform {

class key_store {
 public:
  // Larger values are refused: the registry's own practical limit for a text value.
  static constexpr std::size_t kMaxValueBytes = 1 << 20;

  enum class write_result { written, unchanged, too_large, failed };

  // Opens the file on first use, creating it and its folder when missing.
  explicit key_store(std::filesystem::path file);
  ~key_store();
  key_store(const key_store&) = delete;
  key_store& operator=(const key_store&) = delete;

  // The current user's store, <config home>/Ravo/registry.db. The same object
  // while the config folder stays the same; a new one after it changed (tests).
  static std::shared_ptr<key_store> for_user();

  // The value's text; nothing when the value (or the store) is missing.
  std::optional<std::string> get(std::string_view root, std::string_view key, std::string_view name);
  // Writes the value only when its stored text differs (so the file is not
  // touched for an equal value), creating the key as needed.
  write_result set(std::string_view root, std::string_view key, std::string_view name, std::string_view value);
  // True when the value is gone afterwards.
  bool remove(std::string_view root, std::string_view key, std::string_view name);

  const std::filesystem::path& file() const { return file_; }

  // "SOFTWARE\\Ravo\\\\Ravo\\" -> "SOFTWARE\\Ravo\\Ravo": empty parts dropped.
  static std::string normalise_key(std::string_view key);

 private:
  bool open_locked();

  std::filesystem::path file_;
  std::mutex mutex_;  // guards db_
  sqlite3* db_ = nullptr;
};

}  // namespace platform
