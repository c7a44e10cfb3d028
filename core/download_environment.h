#pragma once
// The parts of the client core the download engine is wired to: the
// settings' folders, the platform's package calls, the game library's
// records, manifests and installer, the recent category and the download
// reports. The disk part is left out: the machine's own stands.

#include "download/download_task_manager.h"

// The parts, each living as long as the process.
DownloadTaskManager::Parts DownloadParts();

// Marks the game installed in `folder` and writes its manifest in the apps
// folder above it; false when the library has no record of the game.
bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder);
