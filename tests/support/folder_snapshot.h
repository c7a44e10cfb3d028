#pragma once
// Small file helpers for tests that build folder trees and compare them.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace test_support {

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Relative path -> content ("/" for a folder) of everything under root.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out[std::filesystem::relative(e.path(), root).string()] = e.is_directory() ? "/" : read_file(e.path());
  }
  return out;
}

}  // namespace test_support
