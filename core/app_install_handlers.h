#pragma once
// The client core's answers about a game's local traces and prerequisites:
// the desktop entries (kCreateLink), the uninstall (kUninstallApp), the
// prerequisite list and task (kGetRedists, kCreateRedistsTask,
// kGetRedistsTask, kDeleteRedistsTask) and the pre-launch check
// (kPreAppAction).

#include <cstdint>
#include <string>
#include <vector>

// Writes the game's desktop entries; "" in every case.
std::string CreateLink(std::uint64_t appId);

// Clears the game's downloads, deletes its desktop entries and its folder
// (only a folder strictly inside a library folder), then the manifest and
// the key store entry, and posts kUninstallAppFinish. "" in every case.
std::string UninstallApp(std::uint64_t appId);

// Whether `folder` lies strictly below one of the library folders, links
// resolved (the library folder itself and anything outside are not).
bool IsInsideLibraryFolder(const std::string& folder, const std::vector<std::string>& libraryFolders);

// Registers the pre-launch check and the prerequisite messages.
void RegisterPrerequisiteHandlers();
