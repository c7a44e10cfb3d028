// A forwarded command line comes from another local program: whatever its
// bytes, parsing it must neither crash nor end the process.

#include "core/commend_line_options.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Trel::bus::ravo_bus bus(1);
  CommendLineOptions options(bus);
  std::ostringstream out;
  options.ParseForwarded(std::string_view(reinterpret_cast<const char*>(data), size), out);
  return 0;
}
