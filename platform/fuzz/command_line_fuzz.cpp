// Any parameter text either is refused or splits into arguments that, quoted
// again, split back to themselves.
#include "platform/command_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = platform::split_command_line(text);
  if (!args) return 0;
  std::string again;
  for (const auto& a : *args) again += platform::quote_argument(a) + " ";
  auto reparsed = platform::split_command_line(again);
  if (!reparsed || *reparsed != *args) std::abort();
  return 0;
}
