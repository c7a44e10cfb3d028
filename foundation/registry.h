#pragma once
// Registry values, kept in the per-user key store (platform/key_store.h),
// and the check that the "pelmo" link scheme still starts this client.
//
// Roots, key paths ("SOFTWARE\\Ravo\\Ravo") and value names are compared
// without letter case; the empty value name is the key's default value. There
// is one view, so 32-bit and 64-bit readers see the same values.

#include <cstddef>
#include <string>
#include <string_view>

namespace Trel {

enum class registry_root { classes_root, current_user, local_machine, users };

inline constexpr registry_root HKEY_CLASSES_ROOT = registry_root::classes_root;
inline constexpr registry_root HKEY_CURRENT_USER = registry_root::current_user;
inline constexpr registry_root HKEY_LOCAL_MACHINE = registry_root::local_machine;
inline constexpr registry_root HKEY_USERS = registry_root::users;

// Readers take values of fewer bytes than this (the text and its ending zero
// fit the buffer the callers always used); longer ones read as "".
inline constexpr std::size_t kRegistryValueBuffer = 2048;

// "HKEY_CURRENT_USER" for current_user, and so on.
std::string_view registry_root_name(registry_root root);

// The text up to its first zero byte; "" when the key or value is missing or too long.
std::string get_registry_string(registry_root root, std::string_view subkey, std::string_view name);

// Writes under the root given, creating the key, only when the stored text
// differs. True when the value now holds the text; false when the store
// cannot be written or the text would not be readable (kRegistryValueBuffer).
bool set_registry_string(registry_root root, std::string_view subkey, std::string_view name, std::string_view text);

// get_registry_string in the 32-bit view (the same values here).
std::string read_registry_32(registry_root root, std::string_view subkey, std::string_view name);

// With the root given by its full name, matched exactly; "" for any other name.
std::string read_registry_by_root_name(std::string_view root_name, std::string_view subkey, std::string_view name);

// "UninstallString" under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<name>.
std::string get_uninstall_string(std::string_view name, bool view_64);

// Whether HKEY_CLASSES_ROOT\<scheme> has a default value and its
// Shell\Open\Command default value is exactly "<exe path> %1".
bool is_url_scheme_registered(std::string_view scheme, std::string_view exe_path);

}  // namespace Trel
