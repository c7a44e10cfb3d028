#pragma once
// The language and region codes of the user settings and their numbers.
//
// Entry 0 of each table answers for a code that is not in it and is never
// matched itself; an entry's index is its number. Region 0 means "unknown",
// although its code, like entry 1's, is "HK".

#include <array>
#include <cstdint>
#include <string>

namespace Trel {

struct code_entry {
  std::int32_t number;
  const char* code;
};

inline constexpr std::array<code_entry, 6> language_table{{
    {0, "zh_Hans"}, {1, "zh_Hans"}, {2, "en"}, {3, "zh_Hant"}, {4, "jp"}, {5, "ko"}}};

inline constexpr std::array<code_entry, 6> region_table{{
    {0, "HK"}, {1, "HK"}, {2, "CN"}, {3, "TW"}, {4, "JP"}, {5, "KR"}}};

// The number of a code, compared without regard to ASCII letter case over
// entries 1 to 5; 0 for any other code ("EN" -> 2, "cn" -> region 2, "fr" -> 0).
std::int32_t language_from_code(std::string code);
std::int32_t region_from_code(std::string code);

// The code of a number: the entry of that index, entry 0 for any other number.
const char* language_code(std::int32_t number);
const char* region_code(std::int32_t number);

}  // namespace Trel
