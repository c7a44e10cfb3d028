/*
 * Turns the argument list into a command. Options may come before, between or after the paths. The
 * three paths are given their apply or make roles only after the whole list is read, so --make may
 * appear anywhere. Parsing stops with a message at the first bad argument, and help stops it at
 * once.
 */
#include "tools/tvr/options.h"

#include <charconv>

namespace tvr {

const char* const kUsage =
    "usage: tvr [-s[-N[k|m|g]]] [-f] [-C-<checks>] OLD DIFF OUT\n"
    "       tvr --make [--segment-size=N[k|m|g]] [--level=N] OLD NEW DIFF\n"
    "Applies a tvr difference to OLD, writing the checked result to OUT\n"
    "(OUT may be OLD; -f replaces an existing OUT), or makes the difference\n"
    "from OLD to NEW.\n";

std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  // Refuses text with no leading digits; from_chars on an unsigned type accepts no sign.
  if (ec != std::errc() || p == text.data()) return std::nullopt;
  int shift = 0;
  if (p != end) {
    // At most one suffix character is allowed: "64k" is accepted and "64kb" is not.
    if (p + 1 != end) return std::nullopt;
    switch (*p) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return std::nullopt;
    }
  }
  // Bounds the shifted value to 2^62: with g the number may be at most 2^32, and "4g" gives 4 <<
  // 30 bytes.
  if (value > (std::uint64_t{1} << (62 - shift))) return std::nullopt;
  return value << shift;
}

std::optional<command> parse_command_line(const std::vector<std::string>& args, std::string& error) {
  command c;
  std::vector<std::string> paths;
  bool options_done = false;
  for (const std::string& a : args) {
    // A lone "-", and anything after "--", is a path rather than an option.
    if (options_done || a.size() < 2 || a[0] != '-') {
      paths.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "-h" || a == "--help") {
      c.what = command::mode::help;
      return c;
    } else if (a == "--make") {
      c.what = command::mode::make;
    } else if (a == "-f") {
      c.apply.force = true;
    } else if (a.rfind("-C-", 0) == 0 && a.size() > 3) {
      // accepted for the callers' sake; the result is always checked
    } else if (a == "-s") {
      // 64 MiB when -s is given without a size.
      c.cache_bytes = 64 << 20;
    } else if (a.rfind("-s-", 0) == 0) {
      const auto size = parse_size(a.substr(3));
      if (!size || *size == 0) {
        error = "bad cache size: " + a;
        return std::nullopt;
      }
      c.cache_bytes = *size;
    } else if (a.rfind("--segment-size=", 0) == 0) {
      const auto size = parse_size(a.substr(15));
      if (!size || *size == 0 || *size > kMaxSegmentSize) {
        error = "the segment size must be between 1 byte and 1g: " + a;
        return std::nullopt;
      }
      c.make.segment_size = *size;
    } else if (a.rfind("--level=", 0) == 0) {
      int level = 0;
      const std::string v = a.substr(8);
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), level);
      // The whole value must be digits: "--level=3x" is refused.
      if (ec != std::errc() || p != v.data() + v.size() || level < 1 || level > 22) {
        error = "the level must be 1 to 22: " + a;
        return std::nullopt;
      }
      c.make.level = level;
    } else {
      error = "unknown option: " + a;
      return std::nullopt;
    }
  }
  // Counted only after every option has been read, so too many or too few paths fail here and
  // nowhere earlier.
  if (paths.size() != 3) {
    error = "three paths are needed";
    return std::nullopt;
  }
  if (c.what == command::mode::make) {
    c.make_old = paths[0];
    c.make_new = paths[1];
    c.make_diff = paths[2];
  } else {
    c.apply.old_path = paths[0];
    c.apply.diff_path = paths[1];
    c.apply.out_path = paths[2];
  }
  return c;
}

}  // namespace tvr
