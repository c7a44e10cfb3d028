// Percent-encoding, query parsing, splitting and UTF-8 repair on any bytes:
// nothing may crash, and the round trips must hold.
#include "foundation/text.h"
#include "foundation/url.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  require(Trel::url_decode(Trel::url_encode(text)) == text);
  require(Trel::url_decode(Trel::url_encode_lower(text)) == text);
  require(Trel::url_decode(text).size() <= text.size());

  const Trel::url_query plain(text);
  const auto decoded = Trel::url_query::from_encoded(text);
  std::string value;
  std::uint64_t number = 0;
  for (const auto& [key, v] : plain.parameters()) {
    require(plain.get(key, &value) && value == v);
    require(plain.get_uint64(key, number));
  }
  decoded.get("id", &value);

  // The literal fast path and the regular-expression walk agree.
  if (size <= 128) {  // the regular-expression walk is slow; short texts cover it
    require(Trel::split(text, "&") == Trel::split(text, "[&]"));
    require(Trel::split(text, "\\.") == Trel::split(text, "[.]"));
  }

  const std::string repaired = Trel::ansi_to_utf8(text);
  require(Trel::is_valid_utf8(repaired));
  require(Trel::wide_to_utf8(Trel::utf8_to_wide(repaired)) == repaired);
  Trel::parse_int64(text);
  Trel::get_file_name(text);
  return 0;
}
