/*
 * Wraps SQLite for the chat stores. statement owns one prepared statement, finalizes it at the end
 * of its scope, and run steps it to completion. user_store_file creates the per-user folder, file
 * and tables, and tunes its connection once. Failures share one repeated_warning, so a lasting
 * fault writes one line per interval. Constraint refusals go only to the debug log.
 */
#include "chat/detail/chat_sqlite.h"

#include "chat/detail/repeated_warning.h"
#include "foundation/log.h"

#include <filesystem>
#include <system_error>

namespace chat_store {

namespace {

// A store that fails, fails for every message the server sends: one line per
// interval, with the count of the rest.
repeated_warning& failures() {
  // A function-local static, built on the first call and shared by every store in the process.
  static repeated_warning lines("chat store");
  return lines;
}

}  // namespace

statement::statement(sqlite3* db, const char* sql) : db_(db) {
  // A null db leaves stmt_ null without a log line, so operator bool and run then report false.
  if (db_ && sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    failures().note(fmt::format("cannot prepare a statement: {}", sqlite3_errmsg(db_)));
    stmt_ = nullptr;
  }
}

// sqlite3_finalize on a null statement does nothing, so a failed prepare needs no check here.
statement::~statement() { sqlite3_finalize(stmt_); }

bool statement::run(const char* what) {
  if (!stmt_) return false;
  int rc;
  // Any rows returned are discarded; only the final result code decides the outcome.
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) return true;
  if (rc == SQLITE_CONSTRAINT) {
    // A row the store has already (a message the server sent again): the
    // table keeps the first, as it should.
    Trel::log::debug("chat store", "{} refused: {}", what, sqlite3_errmsg(db_));
  } else {
    failures().note(fmt::format("{} failed: {}", what, sqlite3_errmsg(db_)));
  }
  return false;
}

bool end_transaction(sqlite3* db, bool ok, const char* what) {
  std::string error;
  if (EndTransaction(db, ok, &error)) return true;
  // A failed rollback (ok false) is not noted, and the function returns false either way.
  if (ok) failures().note(fmt::format("{} failed at its commit: {}", what, error));
  return false;
}

user_store_file::user_store_file(const std::string& folder, std::uint64_t ravoId, std::string fileName,
                                 std::initializer_list<const char*> tables, bool writeAheadLog)
    : ILocalDatabase(folder + std::to_string(ravoId), std::move(fileName)),
      owner(ravoId),
      tables_(tables),
      writeAheadLog_(writeAheadLog) {}

user_store_file::~user_store_file() {
  // The connection kept in handle is closed here and the pointer cleared.
  if (handle) sqlite3_close(handle);
  handle = nullptr;
}

sqlite3* user_store_file::open_waiting() {
  sqlite3* db = Open();
  if (db && !tuned_) {
    tuned_ = true;
    // Statements wait up to 5000 ms for a lock before failing as busy.
    sqlite3_busy_timeout(db, 5000);
    if (writeAheadLog_) sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  }
  return db;
}

sqlite3* user_store_file::Create() {
  std::error_code ec;
  // create_directories makes any missing parent levels, and its failure is reported through ec.
  if (!std::filesystem::is_directory(folder, ec)) std::filesystem::create_directories(folder, ec);
  if (ec) {
    failures().note(fmt::format("cannot create {}: {}", folder, ec.message()));
    return nullptr;
  }
  sqlite3* db = OpenFile(GetFilePath());
  if (!db) return nullptr;
  // The results are ignored, so a table that already exists does not stop the statements after it.
  for (const char* sql : tables_) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return db;
}

}  // namespace chat_store
