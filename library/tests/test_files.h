#pragma once
// Small file helpers of the library's tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace library_test {

inline std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace library_test
