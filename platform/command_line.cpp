/*
 * Splits a parameter text into arguments in a single pass, and quotes an argument so that
 * splitting gives it back. in_arg makes an empty group "" still yield an empty argument, and a
 * quoted flag still set at the end refuses the text.
 */
#include "platform/command_line.h"

namespace platform {

std::optional<std::vector<std::string>> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) args.push_back(std::move(current));
      current.clear();
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') ++n, ++i;
      // For example, three backslashes and a quote give one backslash and a literal quote. Two
      // backslashes give one backslash, and the quote toggles the group.
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current += '"';
          ++i;
        }  // an even run leaves the quote for the next turn
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside a group, "" adds a quote and keeps the group open.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (quoted) return std::nullopt;
  if (in_arg) args.push_back(std::move(current));
  return args;
}

std::string quote_argument(std::string_view arg) {
  // An empty argument is quoted as "" so that it is not lost.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled because the closing quote follows them.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace platform
