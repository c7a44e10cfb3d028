#pragma once
// The command line of tvr.
//
//   tvr [-s[-N[k|m|g]]] [-f] [-C-<checks>] OLD DIFF OUT
//   tvr --make [--segment-size=N[k|m|g]] [--level=N] OLD NEW DIFF
//
// The apply form takes the options the client passes to its patcher. The
// cache size of -s is read and checked but does not change anything: one
// segment of the result is the memory the applier needs, and the difference
// fixes that. -C-<checks> is accepted for the same callers and ignored: the
// result is always checked against the difference's digest.

#include "tools/tvr/patch_file.h"

#include <optional>
#include <string>
#include <vector>

namespace tvr {

struct command {
  enum class mode { apply, make, help } what = mode::apply;
  apply_request apply;          // apply
  std::string make_old, make_new, make_diff;  // make
  make_options make;
  std::uint64_t cache_bytes = 0;  // -s, 0 when not given
};

// The command, or nothing with the reason in `error`.
std::optional<command> parse_command_line(const std::vector<std::string>& args, std::string& error);

// A size such as "512m", "64k", "4096" (bytes); nothing when malformed or over 2^62.
std::optional<std::uint64_t> parse_size(const std::string& text);

extern const char* const kUsage;

}  // namespace tvr
