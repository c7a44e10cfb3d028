// The manager's updates, repair and patches: its operations and bus
// handlers forward to the update queue, and the queue reaches the manager's
// parts, servers, install and worker through the link below.

#include "download/download_task_manager.h"
#include "foundation/ravo_message.h"

#include <algorithm>

namespace bus = Trel::bus;

namespace {
// Name this manager registers under when it subscribes to the patch-finish event below.
constexpr const char* kSubscriber = "DManager";
}  // namespace

// Adapter the update queue uses to reach the manager: each override forwards to the manager or its
// parts through the stored reference, so the manager must outlive the link. The methods ending in
// Locked read or change manager state (nodes, tasks, tick count) without taking any lock
// themselves.
class DownloadTaskManager::UpdateLink final : public download::UpdateHost {
 public:
  explicit UpdateLink(DownloadTaskManager& manager) : m_(manager) {}

  bool AppKnown(std::uint64_t appId) const override { return m_.AppKnown(appId); }
  std::string AppProjectName(std::uint64_t appId) const override { return m_.AppProjectName(appId); }
  std::string AppJson(std::uint64_t appId) const override { return m_.AppJson(appId); }
  std::string AppLibraryRoot(std::uint64_t appId) const override { return m_.AppLibraryRoot(appId); }
  std::shared_ptr<PackageRecord> InstalledPackage(std::uint64_t appId) const override {
    return m_.InstalledPackage(appId);
  }
  // Reports false when the games part is not wired; the short-circuit keeps Running from being
  // called on a missing part.
  bool GameRunning(std::uint64_t appId) const override {
    return m_.Wired(m_.parts_.games, Part::games, "no game is known or installed") && m_.parts_.games->Running(appId);
  }
  bool RecordInstall(const DownloadTaskInfo& task, const std::string& folder, bool fromLocalFolder,
                     std::string& why) override {
    return m_.RecordInstall(task, folder, fromLocalFolder, why);
  }
  std::shared_ptr<PackageRecord> RequestPackage(std::uint64_t appId, const std::string& version) override {
    return m_.RequestPackage(appId, version);
  }
  download::PublishRecords RequestPublishRecords(std::uint64_t appId, const std::string& version) override {
    return m_.RequestPublishRecords(appId, version);
  }
  // Passes nullptr as the second argument to RefreshDownloadServers.
  void RefreshDownloadServers(std::uint64_t appId) override { m_.RefreshDownloadServers(appId, nullptr); }
  std::uint64_t FreeMB(const std::string& folder) const override { return m_.FreeMB(folder); }
  std::string DataFolder() const override { return m_.DataFolder(); }
  std::string PatchTool() const override { return m_.parts_.patchTool; }
  Trel::bus::ravo_bus& Bus() override { return *m_.bus_; }
  std::set<std::string> UpdateServersLocked() const override { return m_.nodes.GetUpdateServers(); }
  std::set<std::string> PackageServersLocked() const override { return m_.nodes.GetServerSet(); }
  void AddSourcesLocked(DownloadTaskInfo& task) override { m_.AddSourcesLocked(task); }
  // Only a task whose status is taskCompleted is erased; a missing task or one in any other state
  // is left alone. After an erase, a fresh snapshot is written to the store so the removal
  // persists.
  void DropFinishedDownloadLocked(std::uint64_t appId) override {
    if (auto done = m_.FindTaskLocked(appId); done && done->status == taskCompleted) {
      std::erase(m_.tasks, done);
      m_.WriteStore(m_.SnapshotLocked());
    }
  }
  // Returns the manager's current tick counter unchanged.
  std::int32_t TickLocked() const override { return m_.tickCount_; }
  // Always passes true as the second argument to StartRecheck.
  int StartRecheck(const DownloadTaskPtr& task) override { return m_.StartRecheck(task, true); }
  void StartInstall(const DownloadTaskPtr& task) override { m_.StartInstall(task); }
  // Queues the work on the manager's ticker instead of running it inline.
  void Post(std::function<void()> work) override { m_.ticker_.Post(work); }

 private:
  DownloadTaskManager& m_;
};

// Returns the link behind the UpdateHost interface, so the update queue sees only that interface.
std::unique_ptr<download::UpdateHost> DownloadTaskManager::MakeUpdateLink(DownloadTaskManager& manager) {
  return std::make_unique<UpdateLink>(manager);
}

// Wires the bus to this manager: three request handlers and one subscription. The update and
// repair handlers turn their int results into decimal strings, so a caller gets, say, "0" back
// rather than a number.
void DownloadTaskManager::RegisterUpdateHandlers() {
  Trel::bus::ravo_bus& b = *bus_;
  bus::register_handler<kCheckAppUpdate>(b, [this](unsigned long long appId) { return CheckAppUpdate(appId); });
  bus::register_handler<kUpdateApp>(b, [this](unsigned long long appId) { return std::to_string(UpdateApp(appId)); });
  bus::register_handler<kRepairApp>(b, [this](unsigned long long appId) { return std::to_string(RepairApp(appId)); });
  // The unnamed third string of the finish event is dropped; only the app id, result text and task
  // go on.
  bus::subscribe<kAppUpdateFinish>(
      b,
      [this](unsigned long long appId, std::string result, std::string, std::shared_ptr<DownloadTaskInfo> task) {
        OnAppUpdateFinish(appId, result, task);
      },
      kSubscriber);
}

// This and the forwarding methods below hand straight to the update queue and keep no state of
// their own.
std::string DownloadTaskManager::CheckAppUpdate(std::uint64_t appId) { return updates_.CheckAppUpdate(appId); }

int DownloadTaskManager::UpdateApp(std::uint64_t appId) { return updates_.UpdateApp(appId); }

int DownloadTaskManager::StartPatchDownload(const DownloadTaskPtr& task) { return updates_.StartPatchDownload(task); }

int DownloadTaskManager::StartPackageUpdate(const DownloadTaskPtr& task) { return updates_.StartPackageUpdate(task); }

int DownloadTaskManager::StartMissingFilesDownload(std::uint64_t appId, const std::string& version,
                                                   const std::vector<std::string>& files) {
  return updates_.StartMissingFilesDownload(appId, version, files);
}

DownloadTaskPtr DownloadTaskManager::FindUpdateTask(std::uint64_t appId) { return updates_.Find(appId); }

void DownloadTaskManager::DeleteUpdateTask(std::uint64_t appId) { updates_.Delete(appId); }

int DownloadTaskManager::RepairApp(std::uint64_t appId) { return updates_.RepairApp(appId); }

bool DownloadTaskManager::IsUpdateBusy() { return updates_.IsUpdateBusy(); }

void DownloadTaskManager::InstallAppPatch(const DownloadTaskPtr& task) { updates_.InstallPatch(task); }

// The end of a patch job comes in on a bus thread: the update step acts on it.
void DownloadTaskManager::OnAppUpdateFinish(std::uint64_t appId, const std::string& result,
                                            const DownloadTaskPtr& task) {
  updates_.PatchFinished(appId, result, task);
}

// One step of the update queue's work, run through the queue's RunStep.
void DownloadTaskManager::RunUpdateStep() { updates_.RunStep(); }

// Hands an interrupted patch back to the update queue to take up.
void DownloadTaskManager::TakeUpInterruptedPatch() { updates_.TakeUpInterruptedPatch(); }

// Asks the update queue to stop its patch job.
void DownloadTaskManager::StopPatchJob() { updates_.StopPatchJob(); }
