#include "chat/detail/output.h"

#include <cstdio>
#include <string>

namespace ferrow::protobuf::detail {

void print_line(std::string_view line) {
  // One write per line, so that lines from the I/O thread and from other
  // threads do not interleave.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ferrow::protobuf::detail
