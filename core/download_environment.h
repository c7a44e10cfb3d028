#pragma once
// What the download engine is given of the client core: the settings'
// library folders, the game library's records and manifests, and the
// platform's package calls.

#include "download/download_task_manager.h"

DownloadEnvironment MakeDownloadEnvironment();

// Marks the game installed in `folder` and writes its manifest in the apps
// folder above it; false when the library has no record of the game.
bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder);
