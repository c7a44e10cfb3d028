#pragma once
// "--help" of the fakes and test programs a developer runs by hand: the usage
// on standard output and nothing else.
//
//   if (test_support::asked_for_usage(argc, argv, kUsage)) return 0;

#include <cstdio>
#include <string_view>

namespace test_support {

// True, after printing `usage`, when "--help" is the only argument.
inline bool asked_for_usage(int argc, char** argv, const char* usage) {
  if (argc != 2 || std::string_view(argv[1]) != "--help") return false;
  std::fputs(usage, stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace test_support
