#pragma once
// Small fakes of the parts the library's classes are wired to, shared by the
// library's tests (and the launcher's).

#include "library/product_library.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace library_test {

// The user settings' library folders: a fixed list.
class FixedFolders final : public ProductLibrary::LibraryFolders {
 public:
  explicit FixedFolders(std::vector<std::string> folders = {}) : folders_(std::move(folders)) {}
  std::vector<std::string> Folders() const override { return folders_; }

 private:
  std::vector<std::string> folders_;
};

// The users' data folder: a fixed one.
class FixedUserData final : public ProductLibrary::UserData {
 public:
  explicit FixedUserData(std::string folder) : folder_(std::move(folder)) {}
  std::string Folder() const override { return folder_; }

 private:
  std::string folder_;
};

}  // namespace library_test
