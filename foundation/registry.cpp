/*
 * Registry values are read and written through the per-user key store, which is addressed by the
 * root's full name, a key path and a value name. Reads and writes apply the same size limit, a
 * value plus its ending zero within kRegistryValueBuffer, so any text that can be written can also
 * be read back. Every other reader here passes through get_registry_string and shares its rules.
 */
#include "foundation/registry.h"

#include "foundation/log.h"
#include "platform/key_store.h"

namespace Trel {

std::string_view registry_root_name(registry_root root) {
  switch (root) {
    case registry_root::classes_root:
      return "HKEY_CLASSES_ROOT";
    case registry_root::current_user:
      return "HKEY_CURRENT_USER";
    case registry_root::local_machine:
      return "HKEY_LOCAL_MACHINE";
    case registry_root::users:
      return "HKEY_USERS";
  }
  // Reached only for a value cast into registry_root outside the four enumerators; such a value
  // names no key.
  return {};
}

std::string get_registry_string(registry_root root, std::string_view subkey, std::string_view name) {
  auto store = platform::key_store::for_user();
  if (!store) return {};
  auto value = store->get(registry_root_name(root), subkey, name);
  if (!value) return {};
  // With a 2048-byte buffer, a 2047-byte value is read and a 2048-byte value comes back as "".
  if (value->size() + 1 > kRegistryValueBuffer) {
    log::warning("registry", "value \"{}\" of {}\\{} is too long to read ({} bytes)", name,
                 registry_root_name(root), subkey, value->size());
    return {};
  }
  // find returns npos when there is no zero byte, and substr then keeps the whole text.
  return value->substr(0, value->find('\0'));
}

bool set_registry_string(registry_root root, std::string_view subkey, std::string_view name, std::string_view text) {
  // This is the same limit the reader applies, so a value refused here would have read back as ""
  // anyway.
  if (text.size() + 1 > kRegistryValueBuffer) {
    log::warning("registry", "refused to write {} bytes to \"{}\" of {}\\{}: too long to read back", text.size(),
                 name, registry_root_name(root), subkey);
    return false;
  }
  auto store = platform::key_store::for_user();
  if (!store) return false;
  auto result = store->set(registry_root_name(root), subkey, name, text);
  // The store reports unchanged when the stored text already equals the new text, and that counts
  // as success.
  if (result == platform::key_store::write_result::written || result == platform::key_store::write_result::unchanged)
    return true;
  log::warning("registry", "could not write \"{}\" of {}\\{} in {}", name, registry_root_name(root), subkey,
               store->file().string());
  return false;
}

std::string read_registry_32(registry_root root, std::string_view subkey, std::string_view name) {
  return get_registry_string(root, subkey, name);
}

std::string read_registry_by_root_name(std::string_view root_name, std::string_view subkey, std::string_view name) {
  // The comparison is case-sensitive, so "hkey_users" matches no root and the call returns "".
  for (auto root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS})
    if (root_name == registry_root_name(root)) return read_registry_32(root, subkey, name);
  return {};
}

std::string get_uninstall_string(std::string_view name, bool /*view_64: one view here*/) {
  std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  key += name;
  return get_registry_string(HKEY_LOCAL_MACHINE, key, "UninstallString");
}

bool is_url_scheme_registered(std::string_view scheme, std::string_view exe_path) {
  std::string key(scheme);
  // The scheme's own key must have a non-empty default value before the command is compared at
  // all.
  if (key.empty() || get_registry_string(HKEY_CLASSES_ROOT, key, "").empty()) return false;
  // For an exe path "/opt/c/client" the command text must be exactly "/opt/c/client %1".
  std::string expected = std::string(exe_path) + " %1";
  return get_registry_string(HKEY_CLASSES_ROOT, key + "\\Shell\\Open\\Command", "") == expected;
}

}  // namespace Trel
