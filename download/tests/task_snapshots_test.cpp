// The task store's snapshots: what a snapshot keeps, and that a snapshot
// taken before another never overwrites it (a removed task stays removed).

#include "download/task_store.h"
#include "download/tests/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class TaskSnapshotsTest : public testing::Test {
 protected:
  void SetUp() override { folder = tasktest::MakeTempFolder(); }
  void TearDown() override { fs::remove_all(folder); }
  static DownloadTaskPtr Task(std::uint64_t id, int type, int status) {
    auto t = std::make_shared<DownloadTaskInfo>();
    t->appId = id;
    t->type = type;
    t->status = status;
    t->projectName = "P" + std::to_string(id);
    return t;
  }
  static std::vector<std::uint64_t> Ids(const std::vector<DownloadTaskPtr>& tasks) {
    std::vector<std::uint64_t> ids;
    for (const auto& t : tasks) ids.push_back(t->appId);
    return ids;
  }
  fs::path folder;
  // The lambda reads folder each time the store needs it, so it sees the path SetUp assigns after
  // the store is built.
  download::TaskStore store{[this] { return folder.string(); }};
};

TEST_F(TaskSnapshotsTest, ASnapshotKeepsTheUnfinishedDownloadsOnly) {
  // Only task 1 (7z, downloading) and task 4 (loose files, waiting) are kept; the re-check, the
  // completed task and the null entry are dropped.
  const auto snapshot = store.Take({Task(1, kTask7z, taskDownloading), Task(2, kTaskRecheck, taskWaiting),
                                    Task(3, kTask7z, taskCompleted), nullptr, Task(4, kTaskLooseFiles, taskWaiting)});
  EXPECT_EQ(Ids(snapshot.tasks), (std::vector<std::uint64_t>{1, 4}));
  store.Write(snapshot);
  EXPECT_EQ(Ids(store.Load()), (std::vector<std::uint64_t>{1, 4}));
}

TEST_F(TaskSnapshotsTest, AnOlderSnapshotWrittenLateChangesNothing) {
  const auto before = store.Take({Task(1, kTask7z, taskDownloading), Task(2, kTask7z, taskWaiting)});
  const auto after = store.Take({Task(1, kTask7z, taskDownloading)});  // task 2 was deleted
  store.Write(after);
  // The earlier snapshot, written last, must not bring task 2 back: its place comes from when it
  // was taken, not when it was written.
  store.Write(before);
  EXPECT_EQ(Ids(store.Load()), (std::vector<std::uint64_t>{1}));
}

TEST_F(TaskSnapshotsTest, CreationCountsFollowTheGame) {
  // Counts are kept per app id: 7 reaches two while 8 stays 0, and the reset clears only 7.
  store.CountCreate(7);
  store.CountCreate(7);
  EXPECT_EQ(store.CreateCount(7), 2);
  EXPECT_EQ(store.CreateCount(8), 0);
  store.ResetCount(7);
  EXPECT_EQ(store.CreateCount(7), 0);
}

}  // namespace
