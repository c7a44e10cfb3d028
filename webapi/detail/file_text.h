#pragma once
// The first line of a small text file (procfs, sysfs, version files); "" when
// it cannot be read.

#include <filesystem>
#include <string>

namespace webapi::detail {
std::string read_first_line(const std::filesystem::path& file);
}  // namespace webapi::detail
