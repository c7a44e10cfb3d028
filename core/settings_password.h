#pragma once
// The remembered password as setting.json keeps it: protected for the
// current user, never in clear.

#include "core/library_volumes.h"

#include <memory>
#include <string>

class SettingsPassword {
 public:
  explicit SettingsPassword(std::shared_ptr<PasswordBox> box) : box_(std::move(box)) {}

  // The clear text of a stored value; a value an older client stored in
  // clear as it is; the empty text (and a warning) when it cannot be opened.
  std::string Open(const std::string& stored) const;
  // The form to store; the empty text (and a warning) when it cannot be protected.
  std::string Protect(const std::string& clear) const;

 private:
  const std::shared_ptr<PasswordBox> box_;
};
