// SRRegister: makes pelmo:// links open the client core that lies in the
// same folder. No window and no arguments; the client core starts it when
// the scheme does not point at itself.

#include "foundation/folders.h"
#include "foundation/log.h"
#include "srregister/url_scheme_registrar.h"

int main() {
  const std::string client = Trel::get_exe_folder() + srregister::kClientProgram;
  auto r = srregister::RegisterUrlScheme(srregister::kScheme, client);
  if (!r.ok) {
    // A failure is not hidden behind a 0: the caller can tell.
    Trel::log::error("srregister", "cannot register {}:// for {}: {}", srregister::kScheme, client, r.error);
    return 1;
  }
  Trel::log::info("srregister", "{}:// opens {}{}", srregister::kScheme, client,
                  r.values_written || r.desktop_written ? "" : " (already registered)");
  return 0;
}
