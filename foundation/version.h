#pragma once
// Client version texts: "3.6.10.0", four decimal numbers separated by dots,
// as the build stamps them into each program and the info service answers.

#include <string>
#include <string_view>

namespace Trel {

// The text with every "." removed ("1.2.3.4" -> "1234"): the name of a
// version's package folder.
std::string version_digits(std::string_view version);

// Whether `remote` names a later version than `local`. The remote text must
// be dotted decimal numbers ("1.2.3-beta" and "" are never newer). The numbers
// are compared one by one as numbers, a missing one counting as 0, so
// 3.6.10.0 is newer than 3.6.6.1 and 1.23.4 is not the same as 1.2.34. An
// empty local text (no version could be read) is older than any remote one.
bool is_newer_version(std::string_view local, std::string_view remote);

// The file version stamped into a program built here (cmake/version_stamp.cpp);
// "" when the file cannot be read or carries no stamp.
std::string read_version_stamp(const std::string& program);

}  // namespace Trel
