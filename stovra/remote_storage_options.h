#pragma once
// Stovra's command line: --appId, --ravoId, --token, --targetPath,
// --targetType (required), --fileModifyTime and --uploader (accepted,
// unused). Long options take their value after "=" or as the next argument,
// and an unambiguous prefix of a name is accepted; names are case-sensitive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct RemoteStorageOptions {
  std::uint64_t appId = 0;
  std::uint64_t ravoId = 0;
  std::string token;       // "-" on the command line; the token itself once ReadRunInput has run
  std::string targetPath;  // percent-encoded
  int targetType = 0;
  // From standard input (ReadRunInput): the run's ticket for its report, and
  // the cloud record's archive checksum that a download must match ("": none).
  std::string nonce;
  std::string checksum;

  // Nothing when an option is unknown, malformed, given twice or a required
  // one is missing; the library's message then goes to standard output.
  static std::optional<RemoteStorageOptions> Parse(int argc, const char* const argv[]);
};

// The secrets of a run come on standard input, never on the command line
// (which every local user can read): "--token=-", then up to
// kMaxRunInput bytes of "name=value" lines, "token" (required), "nonce" and
// "checksum"; other names are skipped. False for a token given on the
// command line, a missing token or too long an input; a message then goes to
// standard output.
inline constexpr std::size_t kMaxRunInput = 4096;
bool ReadRunInput(int fd, RemoteStorageOptions& options);

// The save folder from the percent-encoded option: decoded ("+" is a blank),
// "\" taken as a separator, "." and "name/.." folded away, no trailing "/".
std::string DecodeTargetPath(const std::string& encoded);
