#pragma once
// The Windows rules for splitting one parameter text into arguments
// (CommandLineToArgvW): blanks and tabs separate arguments outside quotes;
// "..." groups; 2n backslashes before a quote give n backslashes and the quote
// opens or closes a group; 2n+1 give n backslashes and a literal quote;
// backslashes elsewhere stay as they are; inside a group, "" gives a literal
// quote.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments; nothing when a quote is left open (Windows would run to the
// end of the text, but here it is taken as a broken parameter text).
std::optional<std::vector<std::string>> split_command_line(std::string_view text);

// The reverse: one argument quoted so that split_command_line gives it back.
std::string quote_argument(std::string_view arg);

}  // namespace platform
