// The settings' bus calls: the user interface's settings and library pages
// and the client update's "skip".

#include "core/user_settings_manager.h"

void UserSettingsManager::RegisterMessageHandlers(Trel::bus::ravo_bus& bus) {
  // The lambda captures the bus by reference, so the bus must outlive this manager. SetSettings
  // calls the listener with the upload limit first, then the download limit, and only after a
  // successful save.
  SetSpeedLimitListener([&bus](int upload, int download) { Trel::bus::send<kSetSpeedLimit>(bus, upload, download); });
  Trel::bus::register_handler<kGetAppLibs>(bus, [this] { return LibraryFoldersToJson(); });
  Trel::bus::register_handler<kAddAppLib>(bus, [this](std::string path) { return AddLibraryFolder(path); });
  Trel::bus::register_handler<kRestoreAppLib>(bus, [this](std::string path) { return RestoreLibraryFolder(path); });
  Trel::bus::register_handler<kGetSettings>(bus, [this] { return ToJson(); });
  Trel::bus::register_handler<kSetSettings>(bus, [this](std::string text) { return SetSettings(text); });
  Trel::bus::register_handler<kSkipClientUpdate>(bus, [this](std::string version) { return SkipClientUpdate(version); });
}

// Guarded by the settings mutex so that SetSettings can copy the listener while it holds the lock
// and call the copy after releasing it.
void UserSettingsManager::SetSpeedLimitListener(std::function<void(int, int)> listener) {
  std::lock_guard lock(mutex_);
  speedLimitListener_ = std::move(listener);
}
