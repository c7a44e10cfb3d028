#pragma once
// What the settings need to know about the machine's disks to choose and
// check game library folders.

#include <cstdint>
#include <string>
#include <vector>

class LibraryVolumes {
 public:
  struct Volume {
    std::string root;           // ends in "/"; for the system volume, the user's home folder
    bool isSystem = false;      // the volume that holds the user's home folder
    bool holdsLargeFiles = false;  // a local file system fit for game files
    std::uint64_t freeBytes = 0;
  };

  virtual ~LibraryVolumes() = default;
  // The local (fixed) volumes, in the order the system lists them.
  virtual std::vector<Volume> FixedVolumes() = 0;
  // The system volume's root as above.
  virtual std::string SystemRoot() = 0;
  // Whether the file system holding `path` (or its nearest existing parent) fits game files.
  virtual bool HoldsLargeFiles(const std::string& path) = 0;
  virtual std::uint64_t FreeBytes(const std::string& path) = 0;
};

// Protection of the stored password for the current user.
class PasswordBox {
 public:
  virtual ~PasswordBox() = default;
  // The protected form; false when protection is not possible.
  virtual bool Protect(const std::string& clear, std::string& stored) = 0;
  // Whether `stored` is in the protected form (a clear value stored by an
  // older client is not).
  virtual bool IsProtected(const std::string& stored) = 0;
  // The clear text of a protected value; false when it cannot be opened.
  virtual bool Unprotect(const std::string& stored, std::string& clear) = 0;
};
