// The SQLite store base and the run history.

#include "library/local_database.h"
#include "library/user_database.h"
#include "library/tests/test_files.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// A store whose Create makes one table and counts its calls.
class CountingStore : public ILocalDatabase {
 public:
  using ILocalDatabase::ILocalDatabase;
  // Counts each call, creates the folder, opens the file through OpenFile and adds table t; any
  // failure yields null.
  sqlite3* Create() override {
    ++creates;
    fs::create_directories(folder);
    sqlite3* db = OpenFile(GetFilePath());
    if (db) sqlite3_exec(db, "CREATE TABLE t (v TEXT);", nullptr, nullptr, nullptr);
    return db;
  }
  int creates = 0;
};

// Joins a row's columns with "|" and ends each row with ";"; a statement that fails to prepare
// gives "error".
std::string Query(sqlite3* db, const std::string& sql) {
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error";
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) out += (c ? "|" : "") + ILocalDatabase::GetColumnText(st, c);
    out += ";";
  }
  sqlite3_finalize(st);
  return out;
}

using library_test::ReadBytes;

TEST(LocalDatabase, FolderGetsOneSeparatorAndNothingIsTouchedBeforeOpen) {
  test_support::temp_home home;
  // With or without a trailing '/', the file path gets exactly one separator, and constructing the
  // store creates no folder.
  for (std::string folder : {(home.root() / "db").string(), (home.root() / "db").string() + "/"}) {
    CountingStore store(folder, "x.dat");
    EXPECT_EQ(store.GetFilePath(), (home.root() / "db/x.dat").string()) << folder;
    EXPECT_FALSE(fs::exists(home.root() / "db"));
  }
}

TEST(LocalDatabase, MissingFileOrFolderInItsPlaceIsCreatedOnceAndTheConnectionIsKept) {
  test_support::temp_home home;
  CountingStore missing(home.root() / "a", "x.dat");
  sqlite3* first = missing.Open();
  ASSERT_NE(first, nullptr);
  // A second Open returns the same connection and does not call Create again.
  EXPECT_EQ(missing.Open(), first);
  EXPECT_EQ(missing.creates, 1);

  // An existing file is opened without Create.
  CountingStore existing(home.root() / "a", "x.dat");
  ASSERT_NE(existing.Open(), nullptr);
  EXPECT_EQ(existing.creates, 0);
  EXPECT_EQ(Query(existing.Open(), "SELECT name FROM sqlite_master;"), "t;");

  // A folder with the file's name: Create runs and fails on its own terms.
  fs::create_directories(home.root() / "b/x.dat");
  CountingStore folder(home.root() / "b", "x.dat");
  EXPECT_EQ(folder.Open(), nullptr);
  EXPECT_EQ(folder.Open(), nullptr);
  // A failed Create is not remembered, so every Open calls Create again.
  EXPECT_EQ(folder.creates, 2);  // the next call tries again
}

TEST(LocalDatabase, ColumnTextIsEmptyForNullAndEmptyAndStopsAtTheFirstZeroByte) {
  test_support::temp_home home;
  CountingStore store(home.root(), "x.dat");
  sqlite3* db = store.Open();
  ASSERT_NE(db, nullptr);
  // NULL and '' both read as empty. The cast blob holds a zero byte in the middle, and only what
  // comes before it survives, which gives "a".
  EXPECT_EQ(Query(db, "SELECT NULL, '', 'abc', CAST(x'610062' AS TEXT);"), "||abc|a;");
}

TEST(LocalDatabase, TransactionIsCommittedOnTheNormalPathAndRolledBackOnAnException) {
  test_support::temp_home home;
  CountingStore store(home.root(), "x.dat");
  sqlite3* db = store.Open();
  ASSERT_NE(db, nullptr);
  {
    // The tests start the transaction themselves before creating the guard.
    sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr);
    TransactionGuard guard(db);
    sqlite3_exec(db, "INSERT INTO t VALUES ('kept');", nullptr, nullptr, nullptr);
  }
  try {
    sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr);
    TransactionGuard guard(db);
    sqlite3_exec(db, "INSERT INTO t VALUES ('half');", nullptr, nullptr, nullptr);
    throw std::runtime_error("failed half way");
  } catch (const std::runtime_error&) {
  }
  // The normal scope end kept "kept"; leaving through the exception dropped "half".
  EXPECT_EQ(Query(db, "SELECT v FROM t;"), "kept;");
  EXPECT_TRUE(sqlite3_get_autocommit(db));  // no transaction left open
}

// Another program reading the file holds its lock past the store's wait: the
// commit fails, the change is dropped, and the connection can begin again.
TEST(LocalDatabase, ACommitAReaderRefusedIsRolledBackAndTheNextTransactionBegins) {
  test_support::temp_home home;
  CountingStore store(home.root(), "x.dat");
  sqlite3* db = store.Open();
  ASSERT_NE(db, nullptr);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(store.GetFilePath().c_str(), &reader), SQLITE_OK);
  // The reader's open read transaction keeps its lock, so the store's commit below fails.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr);
    TransactionGuard guard(db);
    sqlite3_exec(db, "INSERT INTO t VALUES ('refused');", nullptr, nullptr, nullptr);
  }
  // The refused commit left no transaction open.
  EXPECT_TRUE(sqlite3_get_autocommit(db));
  // Releasing the reader lets the next transaction begin and commit.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  {
    ASSERT_EQ(sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr), SQLITE_OK);
    TransactionGuard guard(db);
    sqlite3_exec(db, "INSERT INTO t VALUES ('kept');", nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(Query(db, "SELECT v FROM t;"), "kept;");
}

TEST(UserDatabase, FirstRecordMakesFolderFileAndExactlyTheTwoTablesThenOneRowPerLaunch) {
  test_support::temp_home home;
  const fs::path folder = home.root() / "userdata/deeper";
  {
    // Neither folder exists yet; the first insert creates the folder, the file and the tables.
    UserDatabase db(folder.string());
    EXPECT_TRUE(db.InsertRunRecord(10001234, 1, 95));
    EXPECT_TRUE(db.InsertRunRecord(10001234, 9, 0));
  }
  UserDatabase reopened(folder.string());
  sqlite3* db = reopened.Open();
  ASSERT_NE(db, nullptr);
  // Sorting by name in descending order puts RunApp before DatabaseVer; this checks the exact
  // CREATE text of both tables.
  EXPECT_EQ(Query(db, "SELECT sql FROM sqlite_master ORDER BY name DESC;"),
            std::string("CREATE TABLE RunApp (appId INTEGER,runResult TEXT(32),timeSinceLaunch INTEGER,day "
                        "TEXT(16),timestamp INTEGER);") +
                "CREATE TABLE DatabaseVer (ver INTEGER);");
  char today[16];
  const std::time_t now = std::time(nullptr);
  // The day column holds the local date as %Y-%m-%d.
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  EXPECT_EQ(Query(db, "SELECT appId, runResult, timeSinceLaunch, day FROM RunApp ORDER BY rowid;"),
            std::string("10001234|1|95|") + today + ";10001234|9|0|" + today + ";");
  EXPECT_EQ(Query(db, "SELECT count(*) FROM DatabaseVer;"), "0;");
  // The timestamp is Unix seconds, so it must lie within 600 s of SQLite's current time.
  EXPECT_EQ(Query(db, "SELECT abs(timestamp - strftime('%s','now')) < 600 FROM RunApp LIMIT 1;"), "1;");
}

TEST(UserDatabase, CorruptFileIsLeftAsItIs) {
  test_support::temp_home home;
  const fs::path file = home.root() / "user.dat";
  const std::string garbage(4096, 'x');
  // 4096 bytes of 'x' at user.dat: a file SQLite cannot read as a database.
  std::ofstream(file, std::ios::binary) << garbage;
  UserDatabase db(home.root().string());
  EXPECT_FALSE(db.InsertRunRecord(10001234, 1, 5));
  // The insert fails and the file is left byte for byte as it was.
  EXPECT_EQ(ReadBytes(file), garbage);
}

}  // namespace
