#pragma once
// The desktop entries that start an installed game through its pelmo:// link
// (freedesktop Desktop Entry files): one in the applications folder
// ($XDG_DATA_HOME/applications, named "pelmo-app-<id>.desktop" so a game's
// name never shadows another program's entry), one on the desktop under the
// game's name made into one safe file-name part.
//
// Each entry carries "X-Pelmo-AppId=<id>": only a file with this game's mark
// is replaced or deleted, so a file of the user's that happens to carry the
// name stays.

#include <cstdint>
#include <string>
#include <vector>

class AppInformation;

// The game's name as one file-name part: separators and control characters
// become "_", leading dots, blanks and dashes go, at most kMaxEntryNameBytes
// bytes (cut at a character boundary), "pelmo-app-<id>" when nothing is left.
// With ".desktop" appended.
std::string DesktopEntryFileName(const std::string& name, std::uint64_t appId);
inline constexpr std::size_t kMaxEntryNameBytes = 200;

// The applications-folder entry's path and the desktop entry's path; a path
// is "" when its folder is unknown.
std::vector<std::string> DesktopEntryPaths(const AppInformation& app);

// The entry's text. Exec runs `program` (the client core) with the game's
// link as one argument, both quoted by the Desktop Entry rules; Path is the
// install folder.
std::string DesktopEntryText(const std::string& name, std::uint64_t appId, const std::string& installFolder,
                             const std::string& program);

// Writes the entry in whole (temporary file, then rename), creating the
// folder; false, writing nothing, when a file there is not this game's entry.
bool WriteDesktopEntry(const std::string& path, const std::string& text, std::uint64_t appId);
// Whether the file is a desktop entry of this game.
bool IsDesktopEntryOf(const std::string& path, std::uint64_t appId);
