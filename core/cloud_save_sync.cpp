/*
 * Serves the game launch's save-sync questions from RemoteStorage. GetSaveSyncState keeps the full
 * comparison for each app in last_ and returns only the times and the ambiguity flag.
 * SaveSyncStateToJson quotes that kept record, or rebuilds a minimal one from the given state.
 * DownloadSaveData makes sure the caller's callback fires at most once.
 */
#include "core/cloud_save_sync.h"

#include "gameservices/remote_storage.h"

CloudSaveSync::CloudSaveSync() = default;
CloudSaveSync::~CloudSaveSync() = default;

SaveSyncService::SaveSyncState CloudSaveSync::GetSaveSyncState(std::uint64_t appId) {
  // Stored as a shared pointer to a const record, so a reply being built still holds its copy when
  // a newer call replaces the map entry.
  auto full = std::make_shared<const ::SaveSyncState>(RemoteStorage::GetInstance().GetSaveSyncState(appId));
  {
    std::lock_guard lock(mutex_);
    last_[appId] = full;
  }
  return {full->localFileModifyTime, full->remote.fileModifyTime, full->isSaveModifyTimeAmbiguity};
}

std::string CloudSaveSync::SaveSyncStateToJson(std::uint64_t appId, const SaveSyncState& state) {
  std::shared_ptr<const ::SaveSyncState> full;
  {
    std::lock_guard lock(mutex_);
    if (auto it = last_.find(appId); it != last_.end()) full = it->second;
  }
  // Without an earlier GetSaveSyncState for this app, only appId and the three given fields are
  // filled in.
  if (!full) {
    ::SaveSyncState made;
    made.localFileModifyTime = state.localTime;
    made.remote.appId = appId;
    made.remote.fileModifyTime = state.remoteTime;
    made.isSaveModifyTimeAmbiguity = state.ambiguous;
    return RemoteStorage::SaveSyncStateToJson(made);
  }
  return RemoteStorage::SaveSyncStateToJson(*full);
}

void CloudSaveSync::DownloadSaveData(std::uint64_t appId, std::function<void(bool started, int exitCode)> done) {
  // The transfer program reports through `done` once it ends; a start that
  // failed is reported here, once.
  auto once = std::make_shared<std::function<void(bool, int)>>(std::move(done));
  auto called = std::make_shared<std::once_flag>();
  auto report = [once, called](bool started, int code) {
    // call_once stops a second report, for example from the transfer and from the failed-start
    // path both calling.
    std::call_once(*called, [&] {
      if (*once) (*once)(started, code);
    });
  };
  // A false return means the transfer never started, and this is reported as (false, 0).
  if (!RemoteStorage::GetInstance().DownloadSaveData(appId, report)) report(false, 0);
}

void CloudSaveSync::UploadSaveData(std::uint64_t appId) { RemoteStorage::GetInstance().UploadSaveData(appId); }
