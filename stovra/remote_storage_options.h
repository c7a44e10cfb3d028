#pragma once
// Stovra's command line: --appId, --ravoId, --token, --targetPath,
// --targetType (required), --fileModifyTime and --uploader (accepted,
// unused). Long options take their value after "=" or as the next argument,
// and an unambiguous prefix of a name is accepted; names are case-sensitive.

#include <cstdint>
#include <optional>
#include <string>

struct RemoteStorageOptions {
  std::uint64_t appId = 0;
  std::uint64_t ravoId = 0;
  std::string token;       // "-": read from the first line of standard input
  std::string targetPath;  // percent-encoded
  int targetType = 0;

  // Nothing when an option is unknown, malformed, given twice or a required
  // one is missing; the library's message then goes to standard output.
  static std::optional<RemoteStorageOptions> Parse(int argc, const char* const argv[]);
};

// The save folder from the percent-encoded option: decoded ("+" is a blank),
// "\" taken as a separator, "." and "name/.." folded away, no trailing "/".
std::string DecodeTargetPath(const std::string& encoded);
