/*
 * Converts the remembered password between its clear and stored forms through the PasswordBox; a
 * failure yields the empty text and a warning.
 */
#include "core/settings_password.h"

#include "foundation/log.h"

std::string SettingsPassword::Open(const std::string& stored) const {
  // With no box, or a value not marked as protected, the text passes through unchanged.
  if (stored.empty() || !box_ || !box_->IsProtected(stored)) return stored;
  std::string clear;
  if (box_->Unprotect(stored, clear)) return clear;
  Trel::log::warning("settings", "the stored password cannot be opened; it is cleared");
  return {};
}

std::string SettingsPassword::Protect(const std::string& clear) const {
  if (clear.empty()) return {};
  std::string stored;
  if (box_ && box_->Protect(clear, stored)) return stored;
  // Never write the password in clear.
  Trel::log::warning("settings", "the password cannot be protected; it is not stored");
  return {};
}
