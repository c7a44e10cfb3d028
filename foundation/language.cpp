/*
 * Converts language and region codes to their table numbers and back by scanning the tables in
 * language.h. Lookups ignore ASCII case and skip entry 0, which serves only as the fallback.
 */
#include "foundation/language.h"

#include <cstring>

namespace Trel {
namespace {

// Only a to z are changed, so every other byte must match exactly.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_code(const std::string& code, const char* entry) {
  if (code.size() != std::strlen(entry)) return false;
  for (std::size_t i = 0; i < code.size(); ++i)
    if (upper(code[i]) != upper(entry[i])) return false;
  return true;
}

std::int32_t lookup(const std::array<code_entry, 6>& table, const std::string& code) {
  // Starting at 1 keeps the fallback entry from ever matching; its shared code is found through
  // entry 1, so "zh_hans" gives 1.
  for (std::size_t i = 1; i < table.size(); ++i)
    if (same_code(code, table[i].code)) return table[i].number;
  return table[0].number;
}

const char* code_of(const std::array<code_entry, 6>& table, std::int32_t number) {
  // Negative or out-of-range numbers, such as 7, fall back to entry 0.
  const bool known = number >= 0 && static_cast<std::size_t>(number) < table.size();
  return table[known ? static_cast<std::size_t>(number) : 0].code;
}

}  // namespace

std::int32_t language_from_code(std::string code) { return lookup(language_table, code); }
std::int32_t region_from_code(std::string code) { return lookup(region_table, code); }

const char* language_code(std::int32_t number) { return code_of(language_table, number); }
const char* region_code(std::int32_t number) { return code_of(region_table, number); }

}  // namespace Trel
