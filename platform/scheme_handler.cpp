/*
 * Builds the text of a desktop entry and of an updated mimeapps.list as pure string functions,
 * then writes each through write_if_changed, which compares with what is on disk first.
 * register_program writes the desktop entry before touching mimeapps.list and stops if that fails,
 * so the default is never set toward an entry that could not be written. is_registered rebuilds
 * both texts the same way and is true only when neither would change, so the two agree as long as
 * both go through desktop_entry and with_default.
 */
#include "platform/scheme_handler.h"

#include "platform/file_swap.h"
#include "platform/known_folders.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace platform::scheme_handler {

namespace {

// Compared against trimmed lines, so indentation or trailing blanks around the heading still
// match.
constexpr char kDefaultSection[] = "[Default Applications]";
// Characters that make an Exec argument need quotes under the freedesktop
// desktop-entry rules for the Exec key.
constexpr char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";

std::string mime_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on '\n' without keeping it; a final newline adds no empty line, so "a\n\nb\n" gives "a",
// "", "b", and rejoining with a newline after each line restores it.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Blanks and tabs go from both ends, a carriage return only from the end, so CRLF lines compare
// like LF ones.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Any line whose first non-blank character is '[' counts as a heading.
bool is_section(const std::string& line) {
  std::string t = trimmed(line);
  return !t.empty() && t.front() == '[';
}

// Writes the text when the file does not already hold it.
outcome write_if_changed(const std::filesystem::path& file, const std::string& text, std::string& error) {
  // A missing or unreadable file counts as different and is written.
  if (auto old = read_text(file); old && *old == text) return outcome::unchanged;
  std::error_code ec;
  // Passing ec keeps create_directories from throwing; the outcome comes from the replace below.
  std::filesystem::create_directories(file.parent_path(), ec);
  // A nonzero return is taken as an errno value and becomes the message in error.
  if (int e = replace_file_atomically(file, text); e != 0) {
    error = file.string() + ": " + std::strerror(e);
    return outcome::failed;
  }
  return outcome::written;
}

}  // namespace

std::string desktop_file_name(std::string_view scheme) { return "ravo-" + std::string(scheme) + ".desktop"; }

std::filesystem::path desktop_file(std::string_view scheme) {
  return data_home() / "applications" / desktop_file_name(scheme);
}

std::filesystem::path mimeapps_file() { return config_home() / "mimeapps.list"; }

std::string exec_line(std::string_view program) {
  std::string arg;
  bool quote = false;
  for (char c : program) {
    // A control character anywhere refuses the whole path with an empty result, which
    // desktop_entry and register_program treat as failure.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    if (std::strchr(kReserved, c)) quote = true;
  }
  // Second pass, once quoting is known: inside quotes the four characters the rules make special
  // get a backslash. Example: "/a$b" needs quotes and becomes /a\$b in quotes; "/x%y" needs none
  // and becomes /x%%y.
  for (char c : program) {
    if (c == '%') {
      arg += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      arg += '\\';
      arg += c;
    } else {
      arg += c;
    }
  }
  if (quote) arg = '"' + arg + '"';
  // A desktop file's string values escape the backslash once more.
  std::string value;
  // Continuing the example, the quoted /a\$b is stored as /a\\$b, so a reader that unescapes the
  // string value first gets /a\$b back.
  for (char c : arg) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value + " %u";
}

std::string desktop_entry(std::string_view scheme, std::string_view program) {
  const std::string exec = exec_line(program);
  if (exec.empty()) return {};
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ravo\n"
         "Comment=Opens " + std::string(scheme) + ":// links in the Ravo client\n"
         "Exec=" + exec + "\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "MimeType=" + mime_type(scheme) + ";\n";
}

// Walks the lines once, tracking whether it is inside [Default Applications]; section_end becomes
// the index of the next heading after that section, or the line count when the section runs to the
// end.
std::string with_default(std::string_view mimeapps, std::string_view mime, std::string_view desktop) {
  const std::string entry = std::string(mime) + "=" + std::string(desktop) + ";";
  std::vector<std::string> lines = lines_of(mimeapps);
  bool in_section = false;
  std::size_t section_end = lines.size();
  bool section_found = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_section(lines[i])) {
      if (in_section) {
        section_end = i;
        in_section = false;
      }
      if (trimmed(lines[i]) == kDefaultSection) {
        in_section = section_found = true;
        section_end = lines.size();
      }
      continue;
    }
    if (!in_section) continue;
    std::string t = trimmed(lines[i]);
    auto eq = t.find('=');
    // Keys are compared trimmed, so "mime = old;" is matched and replaced; the first match ends
    // the walk.
    if (eq != std::string::npos && trimmed(t.substr(0, eq)) == mime) {
      lines[i] = entry;
      // Later duplicates would be read as well by some readers: drop them.
      for (std::size_t j = i + 1; j < lines.size() && !is_section(lines[j]);) {
        std::string u = trimmed(lines[j]);
        auto e = u.find('=');
        if (e != std::string::npos && trimmed(u.substr(0, e)) == mime)
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(j));
        else
          ++j;
      }
      std::string out;
      for (const auto& l : lines) out += l + "\n";
      return out;
    }
  }
  // Example: with lines "[Default Applications]", "a=b;", "", "[Added Associations]", section_end
  // is 3, the blank line moves the insert point back to 2, and the entry lands right after "a=b;".
  if (section_found) {
    // After the section's last non-blank line.
    std::size_t at = section_end;
    while (at > 0 && trimmed(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
  } else {
    // A blank separator goes before the new heading unless the text is empty or already ends
    // blank; empty input becomes just the heading and the entry.
    if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(kDefaultSection);
    lines.push_back(entry);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

result register_program(std::string_view scheme, std::string_view program) {
  result r;
  const std::string entry = desktop_entry(scheme, program);
  if (entry.empty()) {
    r.entry = outcome::failed;
    r.error = "the program path cannot go on an Exec line";
    return r;
  }
  r.entry = write_if_changed(desktop_file(scheme), entry, r.error);
  if (r.entry == outcome::failed) return r;
  // A missing mimeapps.list is read as empty, which with_default turns into a new section.
  const std::string old = read_text(mimeapps_file()).value_or("");
  r.default_app =
      write_if_changed(mimeapps_file(), with_default(old, mime_type(scheme), desktop_file_name(scheme)), r.error);
  return r;
}

bool is_registered(std::string_view scheme, std::string_view program) {
  const std::string entry = desktop_entry(scheme, program);
  if (entry.empty() || read_text(desktop_file(scheme)) != entry) return false;
  const std::string old = read_text(mimeapps_file()).value_or("");
  return with_default(old, mime_type(scheme), desktop_file_name(scheme)) == old;
}

}  // namespace platform::scheme_handler
