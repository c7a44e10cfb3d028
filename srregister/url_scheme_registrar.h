#pragma once
// Registers the "pelmo" link scheme for the client core beside the registrar:
// the four key-store values the client core checks at start-up, and the
// desktop's scheme handler (a desktop entry and the user's default for it).

#include <string>
#include <string_view>

namespace srregister {

inline constexpr char kScheme[] = "pelmo";
// The client core's file name in its folder.
inline constexpr char kClientProgram[] = "Ravo";

struct registration_result {
  bool values_written = false;   // a key-store value changed
  bool desktop_written = false;  // the desktop entry or the default changed
  bool ok = true;                // every write that was needed succeeded
  std::string error;
};

// The command value the client core compares: "<path> %1", the path
// unquoted (Trel::is_url_scheme_registered builds the same text).
std::string CommandValue(std::string_view client_path);

// Writes what differs of the four values (skipped entirely when the scheme
// already points at this client) and of the desktop's handler.
registration_result RegisterUrlScheme(std::string_view scheme, std::string_view client_path);

}  // namespace srregister
