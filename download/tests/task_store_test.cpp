// The task store: its file layout, what comes back after a restart, the
// per-day limit and a damaged file.

#include "download/download_task_database.h"
#include "download/tests/task_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class TaskStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    folder = tasktest::MakeTempFolder();
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  }
  void TearDown() override {
    // The injected clock is removed, since the lambda a test installs captures one of that test's
    // locals.
    SetTodayClockForTesting(nullptr);
    fs::remove_all(folder);
  }
  std::string Path() const { return (folder / DownloadTaskDatabase::kFileName).string(); }
  // Opens the store file with a separate connection and returns the first column of every row as
  // text; a statement that fails to prepare yields an empty list.
  std::vector<std::string> Column(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(Path().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  static DownloadTaskPtr Task(std::uint64_t id, int type, int status, std::string password = "") {
    auto t = std::make_shared<DownloadTaskInfo>();
    t->appId = id;
    t->type = type;
    t->status = status;
    t->password = std::move(password);
    t->projectName = "P" + std::to_string(id);
    return t;
  }
  fs::path folder;
};

TEST_F(TaskStoreTest, ANewStoreHasExactlyTheThreeTables) {
  // Any first use creates the tables; the SQL text is compared exactly as sqlite keeps it, the
  // table names spelt as the store spells them.
  DownloadTaskDatabase(folder.string()).GetCreateCount(1);
  EXPECT_EQ(Column("SELECT sql FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{"CREATE TABLE TaskList (appId INT, taskInfo VARCHAR (100000))",
                                      "CREATE TABLE PatchApplyList (appId INT, taskInfo VARCHAR (1000000))",
                                      "CREATE TABLE TaskCreakeCountList (appId INT, createCount INT, day VARCHAR (100))"}));
}

TEST_F(TaskStoreTest, UnfinishedDownloadsComeBackWithOrWithoutPassword) {
  // 2^31 + 5 = 2147483653 exceeds a signed 32-bit int, so the appId must survive as a 64-bit
  // value.
  const std::uint64_t big = (std::uint64_t{1} << 31) + 5;
  std::vector<DownloadTaskPtr> saved = {Task(big, kTaskLooseFiles, taskDownloading),
                                        Task(11, kTask7z, taskWaiting, "pw"),
                                        Task(12, kTask7z, taskCompleted, "pw"),
                                        Task(13, kTaskRecheck, taskWaiting)};
  ASSERT_TRUE(DownloadTaskDatabase(folder.string()).SaveTasks(saved));
  // A row's taskInfo is exactly the stored JSON form of its task.
  EXPECT_EQ(Column("SELECT taskInfo FROM TaskList")[0], TaskInfoToJson(*saved[0]));
  std::vector<DownloadTaskPtr> loaded;
  DownloadTaskDatabase(folder.string()).LoadTasks(loaded);
  // Only the 7z and loose-files downloads come back; the completed task 12 and the re-check 13 are
  // not restored, and the downloading one returns as taskWaiting.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]->appId, big);
  EXPECT_EQ(loaded[0]->status, taskWaiting);
  EXPECT_EQ(loaded[1]->appId, 11u);
  // The sealed password is opened on load with the key under the config home SetUp points to.
  EXPECT_EQ(loaded[1]->password, "pw");
}

TEST_F(TaskStoreTest, AStoreMadeByTheCommandLineLoads) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
  // The same three tables made by hand, with one valid row and one whose taskInfo is not JSON.
  const char* sql =
      "CREATE TABLE TaskList (appId INT, taskInfo VARCHAR (100000));"
      "CREATE TABLE PatchApplyList (appId INT, taskInfo VARCHAR (1000000));"
      "CREATE TABLE TaskCreakeCountList (appId INT, createCount INT, day VARCHAR (100));"
      "INSERT INTO TaskList VALUES (7, '{\"id\":7,\"type\":5,\"projectName\":\"G\",\"password\":\"x\","
      "\"statusRaw\":2,\"startTime\":1700000000}');"
      "INSERT INTO TaskList VALUES (8, 'garbage');";
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::vector<DownloadTaskPtr> loaded;
  DownloadTaskDatabase(folder.string()).LoadTasks(loaded);
  // The garbage row is skipped; the valid one loads with its plain password, and its startTime of
  // 1700000000 reads back ten million times larger.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->appId, 7u);
  EXPECT_EQ(loaded[0]->password, "x");
  EXPECT_EQ(loaded[0]->startTime, 17000000000000000LL);
}

TEST_F(TaskStoreTest, ADamagedFileIsSetAsideAndAFreshOneMade) {
  { std::ofstream(Path()) << std::string(4096, 'x'); }
  DownloadTaskDatabase(folder.string()).IncrementCreateCount(3);
  EXPECT_EQ(DownloadTaskDatabase(folder.string()).GetCreateCount(3), 1);
  int aside = 0;
  // The bad file is renamed with the "tasks_v2.dat.corrupt-" prefix; exactly one such file must
  // exist, and the new file keeps the count.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("tasks_v2.dat.corrupt-")) ++aside;
  EXPECT_EQ(aside, 1);
}

TEST_F(TaskStoreTest, PerDayCountsBanAndResets) {
  // The injected clock reads now on every call, so advancing it moves the store to the next day.
  std::int64_t now = 1700000000;  // a fixed day
  SetTodayClockForTesting([&now] { return now; });
  DownloadTaskDatabase store(folder.string());
  const std::uint64_t a = 5000000000ULL, b = 42;
  for (int i = 0; i < 3; ++i) store.IncrementCreateCount(a);
  EXPECT_EQ(store.GetCreateCount(a), 3);
  store.IncrementCreateCount(a);
  // The fourth increment brings the count to kDailyTaskLimit.
  EXPECT_EQ(store.GetCreateCount(a), kDailyTaskLimit);
  store.BanCreate(b);
  // BanCreate sets b's count to 4 in a single row rather than adding rows.
  EXPECT_EQ(store.GetCreateCount(b), 4);
  EXPECT_EQ(Column("SELECT createCount FROM TaskCreakeCountList WHERE appId = 42").size(), 1u);
  now += 86400;  // the next day starts at 0; yesterday's rows stay
  EXPECT_EQ(store.GetCreateCount(a), 0);
  // The earlier day's rows, one for each app, are still there.
  EXPECT_EQ(Column("SELECT day FROM TaskCreakeCountList").size(), 2u);
  store.IncrementCreateCount(b);
  store.ResetCreateCount(a);
  // The increment gives b a row for the new day; ResetCreateCount(a) removes a's row from every
  // day, leaving b's two.
  EXPECT_EQ(Column("SELECT appId FROM TaskCreakeCountList"), (std::vector<std::string>{"42", "42"}));
  store.ResetCreateCounts();
  // ResetCreateCounts empties the table across all days.
  EXPECT_TRUE(Column("SELECT appId FROM TaskCreakeCountList").empty());
}

// Another program reading the file while a count is written (a backup, an
// inspection): the count's commit waits for it, then gives up. The store must
// not keep that transaction open, or the next save of the tasks fails at its
// start and the downloads are gone after a restart.
TEST_F(TaskStoreTest, ACountWhoseCommitAReaderRefusedLeavesTheStoreWritable) {
  DownloadTaskDatabase store(folder.string());
  ASSERT_EQ(store.GetCreateCount(1), 0);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &reader), SQLITE_OK);
  // The read transaction keeps its shared lock until it ends.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM TaskList;", nullptr, nullptr, nullptr), SQLITE_OK);
  store.IncrementCreateCount(1);  // waits out the store's busy time, then fails
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  EXPECT_EQ(store.GetCreateCount(1), 0) << "a refused count is not half there";
  // The save's transaction must start, which fails if the refused count left its transaction open.
  ASSERT_TRUE(store.SaveTasks({Task(7, kTask7z, taskWaiting)}));
  store.IncrementCreateCount(1);
  std::vector<DownloadTaskPtr> loaded;
  DownloadTaskDatabase(folder.string()).LoadTasks(loaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->appId, 7u);
  EXPECT_EQ(DownloadTaskDatabase(folder.string()).GetCreateCount(1), 1);
}

TEST_F(TaskStoreTest, AFolderThatCannotBeMadeFailsOpen) {
  { std::ofstream(folder / "file") << "x"; }
  // The folder path runs through a regular file, so it cannot be created.
  DownloadTaskDatabase store((folder / "file" / "below").string());
  // Each call fails softly: a count of 0, a save that returns false and a load that leaves the
  // list empty.
  EXPECT_EQ(store.GetCreateCount(1), 0);
  EXPECT_FALSE(store.SaveTasks({Task(1, 0, 3)}));
  std::vector<DownloadTaskPtr> loaded;
  store.LoadTasks(loaded);
  EXPECT_TRUE(loaded.empty());
}

}  // namespace
