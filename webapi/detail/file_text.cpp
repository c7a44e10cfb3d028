/*
 * Returns a file's first line without its newline; a file that cannot be read gives an empty
 * string.
 */
#include "webapi/detail/file_text.h"

#include <fstream>

namespace webapi::detail {

std::string read_first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace webapi::detail
