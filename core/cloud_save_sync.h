#pragma once
// The cloud saves as the game launch sees them: the launch asks whether the
// cloud holds newer saves and fetches them before a start.

#include "core/game_launcher.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

struct SaveSyncState;

class CloudSaveSync final : public SaveSyncService {
 public:
  CloudSaveSync();
  ~CloudSaveSync() override;

  SaveSyncState GetSaveSyncState(std::uint64_t appId) override;
  std::string SaveSyncStateToJson(std::uint64_t appId, const SaveSyncState& state) override;
  void DownloadSaveData(std::uint64_t appId, std::function<void(bool started, int exitCode)> done) override;
  void UploadSaveData(std::uint64_t appId) override;

 private:
  std::mutex mutex_;
  // The last full comparison of each app, for the reply that quotes it.
  std::map<std::uint64_t, std::shared_ptr<const ::SaveSyncState>> last_;  // guarded by mutex_
};
