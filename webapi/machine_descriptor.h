#pragma once
// The machine descriptor {"mac":"...","hostname":"..."} and its enciphered
// form, the machine code sent at log-in.

#include <string>

namespace Trel {
std::string get_machine_info_json();
// DesEncryptToHexWithKey(RequestCipherKey, descriptor).
std::string get_machine_code();
// The descriptor of given values (strings escaped for JSON).
std::string machine_info_json(const std::string& mac, const std::string& hostname);
}  // namespace Trel
