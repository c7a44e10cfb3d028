#pragma once
// A fresh folder under the system's temporary folder, for one test.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tasktest {

inline std::filesystem::path MakeTempFolder() {
  std::filesystem::path base =
      std::filesystem::temp_directory_path() /
      ("ravo-task-" + std::to_string(::getpid()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(base);
  return base;
}

}  // namespace tasktest
