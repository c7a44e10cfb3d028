/*
 * Implements the base of the SQLite stores. The constructor normalises the folder, and Open caches
 * one connection: it opens an existing file through OpenFile or leaves a missing one to the
 * subclass's Create. The destructor closes whatever connection is cached. EndTransaction and
 * TransactionGuard finish a transaction begun with "begin;", and the guard chooses between commit
 * and rollback by whether an exception is unwinding past it.
 */
#include "library/local_database.h"

#include "foundation/log.h"

#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
// Given to sqlite3_busy_timeout, so a locked file is retried for up to this many milliseconds
// before a statement reports busy.
constexpr int kBusyTimeoutMs = 2000;
}  // namespace

ILocalDatabase::ILocalDatabase(std::string folder_, std::string fileName_)
    : folder(std::move(folder_)), fileName(std::move(fileName_)) {
  // An empty folder becomes "/", so GetFilePath then gives "/" followed by the file name; a folder
  // ending in a backslash is kept unchanged.
  if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) folder += '/';
}

ILocalDatabase::~ILocalDatabase() {
  if (handle) sqlite3_close(handle);
}

sqlite3* ILocalDatabase::Open() {
  if (handle) return handle;
  std::error_code ec;
  const std::string path = GetFilePath();
  // The error_code overload never throws; on any error the status makes exists false, so Open
  // falls back to Create.
  auto status = fs::status(path, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    handle = OpenFile(path);
  } else {
    handle = Create();
  }
  return handle;
}

sqlite3* ILocalDatabase::OpenFile(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) {
    // Another connection (another program reading the file) holds its lock
    // only briefly: a write waits for it rather than failing.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
  }
  Trel::log::warning("database", "cannot open {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  // SQLite hands out a connection even when the open fails; it must be closed.
  if (db) sqlite3_close(db);
  return nullptr;
}

std::string ILocalDatabase::GetColumnText(sqlite3_stmt* statement, int column) {
  // Checked first, so for a NULL or empty column the text pointer is never fetched.
  if (sqlite3_column_bytes(statement, column) == 0) return {};
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string(text) : std::string();
}

bool EndTransaction(sqlite3* db, bool ok, std::string* commitError) {
  // A commit that fails falls through to the rollback below; commitError is filled only when a
  // commit was tried.
  if (ok && sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  if (ok && commitError) *commitError = sqlite3_errmsg(db);
  sqlite3_exec(db, "rollback;", nullptr, nullptr, nullptr);
  return false;
}

TransactionGuard::TransactionGuard(sqlite3* db) : db_(db), exceptions_at_start_(std::uncaught_exceptions()) {}

TransactionGuard::~TransactionGuard() {
  if (!db_) return;
  // Compares counts, so a guard made inside a destructor that runs during unwinding still commits
  // when its own scope ends normally.
  const bool unwinding = std::uncaught_exceptions() > exceptions_at_start_;
  std::string error;
  // A rollback caused by an exception is not logged; only a failed commit on the normal path is.
  if (!EndTransaction(db_, !unwinding, &error) && !unwinding)
    Trel::log::warning("database", "a change was not stored: {}", error);
}
