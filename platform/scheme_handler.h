#pragma once
// The desktop's side of a URL scheme: a freedesktop desktop entry that opens
// "<scheme>://..." links with a program, and the default for
// "x-scheme-handler/<scheme>" in the user's mimeapps.list, so that browsers,
// gio open and xdg-open hand such a link to that program as one argument.
//
// Files: $XDG_DATA_HOME/applications/ravo-<scheme>.desktop and
// $XDG_CONFIG_HOME/mimeapps.list. Each is written only when its text
// differs, through a temporary file renamed over it; the other lines of
// mimeapps.list stay as they are.

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::scheme_handler {

// "ravo-pelmo.desktop".
std::string desktop_file_name(std::string_view scheme);
std::filesystem::path desktop_file(std::string_view scheme);
std::filesystem::path mimeapps_file();

// The Exec value: the program, then "%u". The path is quoted only when the
// Desktop Entry rules require it (a blank or another reserved character):
// xdg-open runs the line without removing quotes, gio removes them.
// "%" in the path is doubled, as field codes demand. Empty for a path the
// line cannot carry (a control character).
std::string exec_line(std::string_view program);

// The whole desktop entry; empty when exec_line is.
std::string desktop_entry(std::string_view scheme, std::string_view program);

// mimeapps.list text with "<mime>=<desktop>;" as the entry of
// [Default Applications] (the section is added when missing; an existing
// line for the mime type is replaced in place). Every other line stays.
std::string with_default(std::string_view mimeapps, std::string_view mime, std::string_view desktop);

enum class outcome { unchanged, written, failed };
struct result {
  outcome entry = outcome::unchanged;
  outcome default_app = outcome::unchanged;
  std::string error;  // what failed, for the log
  bool ok() const { return entry != outcome::failed && default_app != outcome::failed; }
};

// Makes both files open the scheme with the program.
result register_program(std::string_view scheme, std::string_view program);

// Whether both files already say so (the entry's text and the default).
bool is_registered(std::string_view scheme, std::string_view program);

}  // namespace platform::scheme_handler
