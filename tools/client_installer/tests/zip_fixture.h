#pragma once
// Client packages for tests, written with minizip so that any entry can be
// made: names that climb out, links, executable bits.

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_zip {

struct entry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // unix mode (S_IFREG | 0644)
};

inline entry program(std::string name, std::string data = "#!/bin/sh\nexit 0\n") {
  return {std::move(name), std::move(data), 0100755};
}
inline entry link(std::string name, std::string target) { return {std::move(name), std::move(target), 0120777}; }

// Stored without compression, so a test can find and damage an entry's bytes.
inline bool write(const std::filesystem::path& zip, const std::vector<entry>& entries) {
  zipFile z = zipOpen64(zip.c_str(), APPEND_STATUS_CREATE);
  if (!z) return false;
  for (const auto& e : entries) {
    zip_fileinfo info{};
    info.external_fa = static_cast<uLong>(e.mode) << 16;
    const uLong made_by_unix = 3 << 8 | 20;
    if (zipOpenNewFileInZip4_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -MAX_WBITS,
                                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, made_by_unix, 0, 0) != ZIP_OK ||
        zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK ||
        zipCloseFileInZip(z) != ZIP_OK) {
      zipClose(z, nullptr);
      return false;
    }
  }
  return zipClose(z, nullptr) == ZIP_OK;
}

}  // namespace test_zip
