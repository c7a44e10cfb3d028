#pragma once
// The settings' view of this machine: its disks and the per-user protection
// of the remembered password.

#include "core/library_volumes.h"
#include "platform/secret_box.h"

#include <string>
#include <string_view>
#include <vector>

// Local disks: the mounts of block devices that this user may write to; the
// one holding the home folder stands for the system drive, with the home
// folder as its root (a mount root such as "/" is not the user's to fill).
class SystemLibraryVolumes : public LibraryVolumes {
 public:
  std::vector<Volume> FixedVolumes() override;
  std::string SystemRoot() override;
  bool HoldsLargeFiles(const std::string& path) override;
  std::uint64_t FreeBytes(const std::string& path) override;
};

// "enc1:" + hex of the sealed box.
class SecretBoxPasswords : public PasswordBox {
 public:
  explicit SecretBoxPasswords(platform::secret_box box) : box_(std::move(box)) {}
  bool Protect(const std::string& clear, std::string& stored) override;
  bool IsProtected(const std::string& stored) override;
  bool Unprotect(const std::string& stored, std::string& clear) override;

 private:
  platform::secret_box box_;
};
