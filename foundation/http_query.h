#pragma once
// Reading request queries the way a form encodes them.

#include <map>
#include <string>
#include <string_view>

namespace Trel {

// "%" and two hexadecimal digits become that byte; any other "%" stays as it
// is. With plus_as_blank, "+" becomes a blank. The result may hold NUL bytes.
std::string http_percent_decode(std::string_view text, bool plus_as_blank);

// The parameters of a raw query: split at "&", then at the first "=", then
// each key and value percent-decoded, so an encoded "&" or "=" stays inside its
// value. A part without "=" is skipped; for a repeated key the first one wins.
std::map<std::string, std::string, std::less<>> http_query_values(std::string_view raw_query);

}  // namespace Trel
