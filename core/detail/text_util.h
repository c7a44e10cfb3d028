#pragma once
// Small text helpers the command line, URL commands and settings share.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace core_detail {

// Decimal conversion as the platform does it everywhere: leading blanks, an
// optional sign, the digits up to the first other character; 0 when there are
// none; saturated at the 64-bit limits.
std::int64_t leading_int64(std::string_view text);

// Split at every occurrence of `separator`; empty pieces between separators
// are kept, a trailing empty piece is not, an empty text gives no pieces.
std::vector<std::string> split(std::string_view text, std::string_view separator);

// The parameters of a query text (after the "?"): split at "&", then at the
// first "="; the first occurrence of a key wins; no decoding.
class url_query {
 public:
  explicit url_query(std::string_view query);
  bool get(const std::string& key, std::string* out) const;
  // False when the key is absent (out untouched); else the leading-digit value.
  bool get_uint64(const std::string& key, std::uint64_t& out) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// A copy of `folder` ending in "/", unless it is empty or already ends in a separator.
std::string with_slash(std::string folder);

}  // namespace core_detail
