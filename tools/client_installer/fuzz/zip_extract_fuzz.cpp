// Client packages of any bytes through the extraction: nothing may crash,
// and whatever it writes stays inside the folder it was given.
#include "tools/client_installer/zip_extract.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::temp_directory_path() / ("ravo-zip-fuzz-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "box/out");
  {
    std::ofstream(root / "package.zip", std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  }
  client_installer::ExtractZip(root / "package.zip", root / "box/out");
  // Only "out" may have grown; no link may have been made.
  for (const auto& e : fs::directory_iterator(root / "box")) {
    if (e.path().filename() != "out") std::abort();
  }
  for (auto it = fs::recursive_directory_iterator(root / "box/out"); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) std::abort();
  }
  if (fs::exists(root / "escaped")) std::abort();
  fs::remove_all(root, ec);
  return 0;
}
