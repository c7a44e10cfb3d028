/*
 * Builds, places and writes the freedesktop entries that start a game. DesktopEntryText ends each
 * text with the Mark line, and WriteDesktopEntry writes over an existing file only when
 * IsDesktopEntryOf finds that same line in it. It writes through a temporary sibling that is then
 * renamed into place. Mark's format therefore ties creation, replacement and deletion together.
 */
#include "library/app_information_desktop_entry.h"

#include "foundation/files.h"
#include "foundation/folders.h"
#include "library/app_information.h"
#include "platform/known_folders.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// For id 1234567 this gives "X-Pelmo-AppId=1234567". Entries already on disk are recognized only
// while this form stays the same.
std::string Mark(std::uint64_t appId) { return "X-Pelmo-AppId=" + std::to_string(appId); }

// A string value: backslash, line ends and tabs escaped; other control
// characters dropped (no value may hold them).
std::string EscapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
  }
  // Only the first character can become "\s": "  Go" gives "\s Go". Readers of the value otherwise
  // drop a leading blank.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// One Exec argument in double quotes: '"', '`', '$' and '\' take a backslash,
// and '%' doubles (field codes).
std::string QuoteExecArgument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    // For example, a$b becomes "a\$b". DesktopEntryText then passes the quoted argument through
    // EscapeValue, which doubles the backslash, so the file holds "a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string DesktopEntryFileName(const std::string& name, std::uint64_t appId) {
  std::string part;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    part += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  const auto first = part.find_first_not_of(". -");
  // For example, "..-Game" gives "Game". A leading dot would make the file hidden.
  part = first == std::string::npos ? std::string() : part.substr(first);
  if (part.size() > kMaxEntryNameBytes) {
    std::size_t cut = kMaxEntryNameBytes;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
    part.resize(cut);
  }
  // Reached when the name was empty or held only dots, blanks and dashes.
  if (part.empty()) part = "pelmo-app-" + std::to_string(appId);
  return part + ".desktop";
}

std::vector<std::string> DesktopEntryPaths(const AppInformation& app) {
  const fs::path data = platform::data_home();
  const std::string desktop = Trel::get_desktop_folder();
  return {data.empty() ? std::string() : (data / "applications" / ("pelmo-app-" + std::to_string(app.appId) + ".desktop")).string(),
          desktop.empty() ? std::string() : Trel::with_backslash(desktop) + DesktopEntryFileName(app.name, app.appId)};
}

std::string DesktopEntryText(const std::string& name, std::uint64_t appId, const std::string& installFolder,
                             const std::string& program) {
  const std::string link = "pelmo://runapp/?id=" + std::to_string(appId);
  const std::string shown = name.empty() ? "pelmo-app-" + std::to_string(appId) : name;
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + EscapeValue(shown) + "\n";
  text += "Exec=" + EscapeValue(QuoteExecArgument(program) + " " + QuoteExecArgument(link)) + "\n";
  text += "Path=" + EscapeValue(installFolder) + "\n";
  text += "Terminal=false\n";
  text += "Categories=Game;\n";
  text += Mark(appId) + "\n";
  return text;
}

bool IsDesktopEntryOf(const std::string& path, std::uint64_t appId) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string mark = Mark(appId);
  // Whole lines are compared, so for id 12 a line "X-Pelmo-AppId=123" does not match.
  for (std::string line; std::getline(in, line);)
    if (line == mark) return true;
  return false;
}

bool WriteDesktopEntry(const std::string& path, const std::string& text, std::uint64_t appId) {
  std::error_code ec;
  // symlink_status reports even a dangling link as present. So anything at the path blocks the
  // write unless the file read through it carries this game's mark.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !IsDesktopEntryOf(path, appId)) return false;
  const fs::path target(path);
  fs::create_directories(target.parent_path(), ec);
  // The temporary sits in the same folder so the rename stays on one file system. The id and
  // process id keep concurrent writers' temporaries apart.
  const fs::path temporary =
      target.parent_path() / ("." + std::to_string(appId) + "-" + std::to_string(::getpid()) + ".desktop-new");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      fs::remove(temporary, ec);
      return false;
    }
  }
  // Desktops start only entries marked executable.
  fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec, ec);
  fs::rename(temporary, target, ec);
  if (!ec) return true;
  fs::remove(temporary, ec);
  return false;
}
