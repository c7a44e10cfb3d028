/*
 * Creates the run-history database's two tables and appends one launch row per call. Each insert
 * prepares, binds and steps a fresh statement and logs any failure with SQLite's error text.
 */
#include "library/user_database.h"

#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/time_format.h"

#include <ctime>

UserDatabase::UserDatabase(std::string folder_) : ILocalDatabase(std::move(folder_), kFileName) {}

sqlite3* UserDatabase::Create() {
  if (!Trel::create_directories(folder)) {
    Trel::log::warning("database", "cannot create the folder {}", folder);
    return nullptr;
  }
  sqlite3* db = OpenFile(GetFilePath());
  if (!db) return nullptr;
  sqlite3_exec(db, kCreateRunApp, nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCreateDatabaseVer, nullptr, nullptr, nullptr);
  return db;
}

bool UserDatabase::InsertRunRecord(std::uint64_t appId, std::int32_t runResult, std::int32_t timeSinceLaunch) {
  sqlite3* db = Open();
  if (!db) return false;
  // One clock reading feeds both the day text and the timestamp column, so a row's two columns
  // always describe the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string day = Trel::format_time("%Y-%m-%d", now);
  sqlite3_stmt* statement = nullptr;
  constexpr char kInsert[] =
      "INSERT INTO RunApp (appId,runResult,timeSinceLaunch,day,timestamp) VALUES (?,?,?,?,?);";
  bool stored = false;
  if (sqlite3_prepare_v2(db, kInsert, -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(appId));
    sqlite3_bind_int(statement, 2, runResult);
    sqlite3_bind_int(statement, 3, timeSinceLaunch);
    // SQLITE_TRANSIENT makes SQLite copy the text when it is bound, so the statement does not
    // depend on how long `day` lives.
    sqlite3_bind_text(statement, 4, day.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 5, now);
    stored = sqlite3_step(statement) == SQLITE_DONE;
  }
  // Covers a failed prepare and a step that did not finish; sqlite3_errmsg reports the latest
  // error on `db` in either case.
  if (!stored) Trel::log::warning("database", "run of app {} not recorded in {}: {}", appId, GetFilePath(),
                                  sqlite3_errmsg(db));
  // Runs on every path; finalizing the null statement left by a failed prepare does nothing.
  sqlite3_finalize(statement);
  return stored;
}
