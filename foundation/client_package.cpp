/*
 * Checks that a client package is an existing regular file ending in ".zip" and starts its
 * installer from the client folder, returning at once. The start callback logs the installer's
 * exit code later.
 */
#include "foundation/client_package.h"

#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/process.h"

#include <filesystem>

namespace Trel {

package_start start_client_package_installer(std::string_view client_folder, const std::string& package_path) {
  std::error_code ec;
  // The file check comes first, so a missing ".exe" path gives not_a_file rather than
  // windows_package.
  if (!std::filesystem::is_regular_file(package_path, ec)) return package_start::not_a_file;
  if (ends_with(package_path, ".exe") || ends_with(package_path, ".msi") || ends_with(package_path, ".msp")) {
    log::error("update", "{} is a Windows installer package; this system installs \".zip\" client packages",
               package_path);
    return package_start::windows_package;
  }
  if (!ends_with(package_path, ".zip")) return package_start::unknown_type;
  platform::spawn_options options;
  options.working_folder = get_directory_part(package_path);
  // The path is one argument, whatever blanks or quotes the folder holds.
  const std::string installer = with_backslash(client_folder) + kClientPackageInstaller;
  // A false result means the process never started; a non-zero exit after a start only yields a
  // warning.
  if (!platform::start({installer, package_path}, options, [installer](bool started, int code) {
        if (started && code != 0) log::warning("update", "{} ended with code {}", installer, code);
      })) {
    log::error("update", "cannot start {}", installer);
    return package_start::start_failed;
  }
  return package_start::started;
}

}  // namespace Trel
