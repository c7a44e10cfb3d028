/*
 * Keeps download tasks in a SQLite file as one JSON row each, together with per-app, per-day
 * counts of created tasks. The private implementation opens or creates the file under the data
 * folder, builds the tables in a new file, and moves an unreadable file aside to start over; its
 * handle stays null when that fails, and every method then does nothing or returns an empty
 * result. A small statement wrapper prepares, binds, steps and finalizes one query, and writes
 * that change several rows run inside an immediate transaction that is committed or rolled back as
 * a whole. Day keys come from TodayText, whose clock can be replaced.
 */
#include "download/download_task_database.h"

#include "foundation/folders.h"
#include "foundation/log.h"
#include "foundation/time_format.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kComponent = "taskstore";
// Another connection's lock is waited on for up to this many milliseconds before a statement fails
// as busy.
constexpr int kBusyTimeoutMs = 5000;

// The statements that make a new store; existing files were made by them.
constexpr const char* kCreateStatements[] = {
    "CREATE TABLE TaskList (appId INT, taskInfo VARCHAR (100000))",
    "CREATE TABLE PatchApplyList (appId INT, taskInfo VARCHAR (1000000))",
    "CREATE TABLE TaskCreakeCountList (appId INT, createCount INT, day VARCHAR (100))",
};

std::mutex clock_mutex;
// Guarded by clock_mutex; when empty, TodayText uses the system time.
std::function<std::int64_t()> today_clock;

class statement {
 public:
  // A failed prepare leaves stmt_ null; bind then does nothing and step returns SQLITE_ERROR, so a
  // null database handle also turns every call into a no-op.
  statement(sqlite3* db, const char* sql) : db_(db) {
    if (db_ && sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      Trel::log::warning(kComponent, "cannot prepare \"{}\": {}", sql, sqlite3_errmsg(db_));
      stmt_ = nullptr;
    }
  }
  // sqlite3_finalize accepts a null statement, so an unprepared wrapper is destroyed without harm.
  ~statement() { sqlite3_finalize(stmt_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }
  statement& bind(int index, std::uint64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    return *this;
  }
  statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the temporary string passed in may die
    // before the step.
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error (logged).
  int step() {
    if (!stmt_) return SQLITE_ERROR;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      Trel::log::warning(kComponent, "statement failed: {}", sqlite3_errmsg(db_));
    }
    return rc;
  }
  bool run() { return step() == SQLITE_DONE; }
  void reset() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  int column_int(int i) const { return sqlite3_column_int(stmt_, i); }
  std::string column_text(int i) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The byte count is used rather than the terminating zero, so text with embedded zero bytes is
    // kept whole; SQL NULL gives an empty string.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    Trel::log::warning(kComponent, "\"{}\" failed: {}", sql, error ? error : "?");
    // The error text SQLite allocates is freed on every failure path.
    sqlite3_free(error);
    return false;
  }
  return true;
}

// A commit that fails (another program held the file past the wait) leaves
// the transaction open, and every later write of the store would then fail
// at its BEGIN: the tasks saved at the next change would be lost. It is
// rolled back instead, and the next write starts clean.
bool commit(sqlite3* db) { return exec(db, "COMMIT") || (exec(db, "ROLLBACK"), false); }

// Ends a transaction: committed when everything in it succeeded, rolled back
// otherwise.
void finish(sqlite3* db, bool ok) {
  if (ok) {
    commit(db);
  } else {
    exec(db, "ROLLBACK");
  }
}

}  // namespace

class DownloadTaskDatabase::DownloadTaskDatabaseImpl {
 public:
  explicit DownloadTaskDatabaseImpl(std::string folder) : folder_(Trel::with_backslash(folder)) { db_ = Create(); }
  ~DownloadTaskDatabaseImpl() { sqlite3_close(db_); }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* Open(const std::string& path, bool& fresh) {
    std::error_code ec;
    // Checked before opening, because opening with SQLITE_OPEN_CREATE makes the file and would
    // hide that it was new.
    fresh = !fs::exists(path, ec);
    sqlite3* db = nullptr;
    // FULLMUTEX opens the connection in serialized mode, so one handle may be used from several
    // threads.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      Trel::log::error(kComponent, "cannot open {}: {}", path, db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
  }

  // True when the file holds the task tables (a fresh file gets them).
  bool Usable(sqlite3* db, bool fresh) {
    if (fresh) {
      // The tables of a new file are made in one transaction, so a failure leaves no half-built
      // schema.
      if (!exec(db, "BEGIN")) return false;
      for (const char* sql : kCreateStatements) {
        if (!exec(db, sql)) {
          exec(db, "ROLLBACK");
          return false;
        }
      }
      return commit(db);
    }
    // Only TaskList and TaskCreakeCountList must exist for an existing file to be used;
    // PatchApplyList is not checked.
    statement tables(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                         "('TaskList','TaskCreakeCountList')");
    if (!tables || tables.step() != SQLITE_ROW) return false;
    return tables.column_int(0) == 2;
  }

  sqlite3* Create() {
    if (!Trel::create_directories(folder_)) {
      Trel::log::error(kComponent, "cannot create the data folder {}", folder_);
      return nullptr;
    }
    const std::string path = folder_ + DownloadTaskDatabase::kFileName;
    bool fresh = false;
    sqlite3* db = Open(path, fresh);
    if (!db) return nullptr;
    if (Usable(db, fresh)) return db;
    sqlite3_close(db);
    // Keep what was there for inspection and start again: a store that
    // cannot be read must not turn every later save into a silent failure.
    const std::string aside = path + ".corrupt-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    fs::rename(path, aside, ec);
    Trel::log::error(kComponent, "{} is not a task store; set aside as {}{}", path, aside,
                     ec ? " (rename failed: " + ec.message() + ")" : "");
    // If the old file cannot be moved aside the store stays closed rather than reopening the same
    // unusable file.
    if (ec) return nullptr;
    db = Open(path, fresh);
    // The reopened file is treated as fresh, so its tables are created.
    if (db && Usable(db, true)) return db;
    sqlite3_close(db);
    return nullptr;
  }

  std::string folder_;
  sqlite3* db_ = nullptr;
};

DownloadTaskDatabase::DownloadTaskDatabase(std::string folder)
    : impl_(std::make_unique<DownloadTaskDatabaseImpl>(std::move(folder))) {}

DownloadTaskDatabase::~DownloadTaskDatabase() = default;

void DownloadTaskDatabase::LoadTasks(std::vector<DownloadTaskPtr>& tasks) {
  statement select(impl_->handle(), "SELECT appId, taskInfo FROM TaskList");
  // With a null handle or failed prepare, step returns an error at once and nothing is loaded.
  while (select.step() == SQLITE_ROW) {
    auto task = TaskInfoFromJson(select.column_text(1));
    if (!task) {
      Trel::log::warning(kComponent, "a stored task that is not JSON was skipped");
      continue;
    }
    // Every unfinished download comes back, with or without an archive
    // password: its partial data is on disk and the user still wants it.
    if (task->status != taskWaiting) continue;
    // Only waiting tasks of the loose-files and 7z types are returned; any other row is skipped
    // without a log.
    if (task->type != kTaskLooseFiles && task->type != kTask7z) continue;
    tasks.push_back(std::move(task));
  }
}

bool DownloadTaskDatabase::SaveTasks(const std::vector<DownloadTaskPtr>& tasks) {
  sqlite3* db = impl_->handle();
  // The whole table is rewritten in one immediate transaction, so a reader sees either the old
  // list or the new one.
  if (!db || !exec(db, "BEGIN IMMEDIATE")) return false;
  if (!exec(db, "DELETE FROM TaskList; ")) {
    exec(db, "ROLLBACK");
    return false;
  }
  statement insert(db, "INSERT INTO TaskList (appId, taskInfo) VALUES (?1, ?2)");
  for (const auto& task : tasks) {
    if (!task) continue;
    insert.bind(1, task->appId).bind(2, TaskInfoToJson(*task));
    insert.run();  // a failing row is skipped, the others are kept
    // The reset clears the bindings so each row binds afresh.
    insert.reset();
  }
  // A failed commit is rolled back and reported as false, and the table keeps its earlier rows.
  return commit(db);
}

int DownloadTaskDatabase::GetCreateCount(std::uint64_t appId) {
  if (!impl_->handle()) {
    Trel::log::warning(kComponent, "the per-day task limit cannot be read; it does not apply now");
    return 0;
  }
  statement select(impl_->handle(), "SELECT createCount FROM TaskCreakeCountList WHERE appId = ?1 AND day = ?2");
  select.bind(1, appId).bind(2, TodayText());
  int count = 0;
  while (select.step() == SQLITE_ROW) count = select.column_int(0);
  return count;
}

void DownloadTaskDatabase::IncrementCreateCount(std::uint64_t appId) {
  sqlite3* db = impl_->handle();
  if (!db || !exec(db, "BEGIN IMMEDIATE")) return;
  const std::string today = TodayText();
  statement update(db, "UPDATE TaskCreakeCountList SET createCount = createCount + 1 WHERE appId = ?1 AND day = ?2");
  update.bind(1, appId).bind(2, today);
  bool ok = update.run();
  // sqlite3_changes counts the rows of the UPDATE just run: the first call of a day finds none and
  // inserts a count of 1, the next call raises it to 2.
  if (ok && sqlite3_changes(db) == 0) {
    statement insert(db, "INSERT INTO TaskCreakeCountList (appId, createCount, day) VALUES (?1, 1, ?2)");
    ok = insert.bind(1, appId).bind(2, today).run();
  }
  finish(db, ok);
}

void DownloadTaskDatabase::BanCreate(std::uint64_t appId) {
  sqlite3* db = impl_->handle();
  if (!db || !exec(db, "BEGIN IMMEDIATE")) return;
  const std::string today = TodayText();
  statement remove(db, "DELETE FROM TaskCreakeCountList WHERE appId = ?1 AND day = ?2");
  // Both statements are prepared before either runs, and the delete and insert share one
  // transaction, so today's row is replaced as a whole.
  statement insert(db, "INSERT INTO TaskCreakeCountList (appId, createCount, day) VALUES (?1, 4, ?2)");
  const bool ok = remove.bind(1, appId).bind(2, today).run() && insert.bind(1, appId).bind(2, today).run();
  finish(db, ok);
}

void DownloadTaskDatabase::ResetCreateCounts() {
  // Clears the counts of every app for every day.
  if (impl_->handle()) exec(impl_->handle(), "DELETE FROM TaskCreakeCountList; ");
}

void DownloadTaskDatabase::ResetCreateCount(std::uint64_t appId) {
  // Removes this app's rows for every day, outside any transaction; a null handle leaves the
  // statement unprepared and nothing runs.
  statement remove(impl_->handle(), "DELETE FROM TaskCreakeCountList WHERE appId = ?1");
  remove.bind(1, appId).run();
}

std::string TodayText() {
  std::int64_t now = 0;
  {
    std::lock_guard lock(clock_mutex);
    now = today_clock ? today_clock() : static_cast<std::int64_t>(std::time(nullptr));
  }
  // The day key is year-month-day text, the same form the count rows hold in their day column.
  return Trel::format_time("%Y-%m-%d", static_cast<std::time_t>(now));
}

void SetTodayClockForTesting(std::function<std::int64_t()> unixSeconds) {
  std::lock_guard lock(clock_mutex);
  // Passing an empty function brings back the system clock.
  today_clock = std::move(unixSeconds);
}
