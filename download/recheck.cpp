// The manager's side of the re-check (recheck_queue.h): the lists, the
// torrent and the push it asks for, and the re-check's query.

#include "download/download_task_manager.h"
#include "download/update_tasks.h"
#include "foundation/ravo_message.h"

DownloadTaskPtr DownloadTaskManager::FindUpdateTaskLocked(std::uint64_t appId) const {
  return updates_.FindLocked(appId);
}

std::string DownloadTaskManager::GetRecheckAppTaskJson(std::uint64_t appId) {
  std::lock_guard lock(taskMutex);
  auto task = FindUpdateTaskLocked(appId);
  return task ? TaskReportJson(*task) : std::string("{}");
}

std::string DownloadTaskManager::FreshTorrent(std::uint64_t appId, const std::string& url) {
  return download::FetchFreshTorrent(appId, url);
}

void DownloadTaskManager::WithLists(bool locked, const std::function<void(Lists&)>& use) {
  std::unique_lock<std::mutex> lock(taskMutex, std::defer_lock);
  if (!locked) lock.lock();
  Lists lists{tasks, updates_.ListLocked(), nodes};
  use(lists);
}

void DownloadTaskManager::Report(const DownloadTaskPtr& task) { Trel::bus::post<kRecheckAppResult>(*bus_, task); }
