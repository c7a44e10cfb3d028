#pragma once
// Starting the installer of a client package, as the client core and the
// Updater both do once a package has been downloaded and checked.
//
// A client package here is a ".zip" of the client folder; its installer is
// the client folder's "RODivizod" (tools/client_installer), started with the
// package path as its one argument and the package's folder as the working
// folder. The Windows packages (".exe", ".msi", ".msp") cannot be installed
// on this system and are refused; other endings too. Endings keep letter case.

#include <string>
#include <string_view>

namespace Trel {

inline constexpr char kClientPackageInstaller[] = "RODivizod";

enum class package_start { started, not_a_file, windows_package, unknown_type, start_failed };

// Starts the installer without waiting for it.
package_start start_client_package_installer(std::string_view client_folder, const std::string& package_path);

}  // namespace Trel
