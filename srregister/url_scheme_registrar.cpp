#include "srregister/url_scheme_registrar.h"

#include "foundation/registry.h"
#include "foundation/text.h"
#include "platform/scheme_handler.h"

#include <fmt/format.h>

namespace srregister {

namespace {

// Writes one value when it differs; false when the store refused it.
bool set_value(const std::string& key, std::string_view name, std::string_view text, bool& written) {
  if (Trel::get_registry_string(Trel::HKEY_CLASSES_ROOT, key, name) == text) return true;
  written = true;
  return Trel::set_registry_string(Trel::HKEY_CLASSES_ROOT, key, name, text);
}

}  // namespace

std::string CommandValue(std::string_view client_path) { return std::string(client_path) + " %1"; }

registration_result RegisterUrlScheme(std::string_view scheme, std::string_view client_path) {
  registration_result r;
  const std::string key(scheme);
  if (!Trel::is_url_scheme_registered(scheme, client_path)) {
    // Every value is tried even after one fails.
    bool all = set_value(key, "", fmt::format("URL:{} protocol", scheme), r.values_written);
    all = set_value(key, "URL Protocol", " ", r.values_written) && all;
    all = set_value(key + "\\DefaultIcon", "", Trel::get_file_name(client_path), r.values_written) && all;
    all = set_value(key + "\\Shell\\Open\\Command", "", CommandValue(client_path), r.values_written) && all;
    if (!all) {
      r.ok = false;
      r.error = "the key store could not be written";
    }
  }
  // The desktop's handler is checked on every run: a desktop entry removed
  // by hand is put back even while the key store is complete.
  auto desktop = platform::scheme_handler::register_program(scheme, client_path);
  using platform::scheme_handler::outcome;
  r.desktop_written = desktop.entry == outcome::written || desktop.default_app == outcome::written;
  if (!desktop.ok()) {
    r.ok = false;
    r.error += (r.error.empty() ? "" : "; ") + desktop.error;
  }
  return r;
}

}  // namespace srregister
