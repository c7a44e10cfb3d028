#pragma once
// Keeps a stored secret (a remembered password) unreadable to other users and
// to anyone who copies the file alone: AES-256-GCM under a random key kept in
// a file only the user can read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class secret_box {
 public:
  // The user's box: key file <config home>/Ravo/secret.key.
  static secret_box for_user();
  explicit secret_box(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // nonce (12 bytes) + cipher text + tag (16 bytes); nothing when the key
  // cannot be made or read. The key is created on first use.
  std::optional<std::string> seal(std::string_view plain) const;
  // The plain text; nothing for a damaged, foreign or truncated box.
  std::optional<std::string> open(std::string_view sealed) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::optional<std::string> key(bool create) const;
  std::filesystem::path key_file_;
};

}  // namespace platform
