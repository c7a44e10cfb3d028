#pragma once
// Percent-encoding and query strings.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Trel {

// Letters, digits and "-", "_", ".", "~" stay; a blank becomes "+"; every
// other byte becomes "%" and two hexadecimal digits, upper case (URLs) or
// lower case (the form bodies of signed platform requests).
std::string url_encode(std::string_view text);
std::string url_encode_lower(std::string_view text);

// "+" becomes a blank and "%" with two hexadecimal digits (either case) the
// byte they give; a "%" without two hexadecimal digits after it is kept as it
// is, like every other byte.
std::string url_decode(std::string_view text);

// The parameters of a query string (the text after "?"): pieces between "&",
// each split at its first "=" (a piece without "=" is skipped); the first
// occurrence of a key wins.
class url_query {
 public:
  // Keys and values are taken as they are: the HTTP server core hands the
  // routes a query that it has already decoded.
  explicit url_query(std::string_view query);

  // From a query still percent-encoded: split first, then each key and value
  // decoded, so an encoded "&" or "=" stays inside its value.
  static url_query from_encoded(std::string_view query);

  // False when `out` is null or the key is absent; else true and the value copied out.
  bool get(std::string_view key, std::string* out) const;
  // False when the key is absent (out untouched); else true and out = the value's
  // leading decimal number (Trel::parse_int64, bits taken as unsigned; "x" gives 0).
  bool get_uint64(std::string_view key, std::uint64_t& out) const;

  const std::map<std::string, std::string, std::less<>>& parameters() const { return parameters_; }

 private:
  url_query() = default;
  void add(std::string_view query, bool decode);

  std::map<std::string, std::string, std::less<>> parameters_;
};

}  // namespace Trel
