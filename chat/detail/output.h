#pragma once
// The messaging library's diagnostics: whole lines on standard output, flushed.

#include <string_view>

namespace ferrow::protobuf::detail {

void print_line(std::string_view line);

}  // namespace ferrow::protobuf::detail
