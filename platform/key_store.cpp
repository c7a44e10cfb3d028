/*
 * Keeps registry-style text values in one SQLite file per user, opened lazily under mutex_ by
 * open_locked. Each get, set and remove builds a one-off prepared statement and binds root, the
 * normalised key and the name. for_user shares one store per config path among callers.
 */
#include "platform/key_store.h"

#include "platform/known_folders.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Waits this long for another process's write to finish before giving up.
constexpr int kBusyTimeoutMs = 5000;

// The NOCASE primary key makes (root, key, name) unique regardless of ASCII case. The ON CONFLICT
// clause in set depends on that uniqueness.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS registry_values("
    " root TEXT NOT NULL COLLATE NOCASE,"
    " key TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " value TEXT NOT NULL,"
    " PRIMARY KEY(root, key, name)) WITHOUT ROWID;";

class statement {
 public:
  // When preparation fails, stmt_ stays null. ok() reports this, and sqlite3_finalize accepts a
  // null statement.
  statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~statement() { sqlite3_finalize(stmt_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  void bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, because callers bind temporaries such as
    // normalise_key's result, which die before step().
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

key_store::key_store(fs::path file) : file_(std::move(file)) {}

key_store::~key_store() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::shared_ptr<key_store> key_store::for_user() {
  static std::mutex mutex;
  // Shared by every caller. Holders of a replaced store keep it alive through their shared_ptr.
  static std::shared_ptr<key_store> current;
  fs::path config = config_home();
  if (config.empty()) return nullptr;
  fs::path file = config / "Ravo" / "registry.db";
  std::lock_guard lock(mutex);
  if (!current || current->file() != file) current = std::make_shared<key_store>(file);
  return current;
}

// Every run of backslashes collapses to one, and leading and trailing backslashes are dropped. For
// example, "a\\\\b\\" gives "a", an empty part (skipped), "b", and an empty tail, producing
// "a\\b". An empty key gives "".
std::string key_store::normalise_key(std::string_view key) {
  std::string out;
  std::size_t i = 0;
  while (i <= key.size()) {
    std::size_t end = key.find('\\', i);
    if (end == std::string_view::npos) end = key.size();
    if (end > i) {
      if (!out.empty()) out += '\\';
      out.append(key.substr(i, end - i));
    }
    i = end + 1;
  }
  return out;
}

// The caller must hold mutex_. A failed open leaves db_ null, so the next call tries again.
bool key_store::open_locked() {
  if (db_ != nullptr) return true;
  std::error_code ec;
  // Errors are ignored here; sqlite3_open_v2 reports a folder that could not be made.
  fs::create_directories(file_.parent_path(), ec);
  sqlite3* db = nullptr;
  // SQLite opens its files close-on-exec itself; NOMUTEX because mutex_ serialises us.
  int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can return a handle even when opening fails, so the handle is closed here.
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Switching a fresh file to WAL while another process does the same can
  // answer "busy" at once, without SQLite's busy handler: try again for as
  // long as the handler would have waited.
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  // At most 500 retries of 10 ms, matching kBusyTimeoutMs.
  for (int waited = 0; (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && waited < kBusyTimeoutMs; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  ::chmod(file_.c_str(), 0600);
  db_ = db;
  return true;
}

std::optional<std::string> key_store::get(std::string_view root, std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!open_locked()) return std::nullopt;
  statement st(db_, "SELECT value FROM registry_values WHERE root=?1 AND key=?2 AND name=?3");
  if (!st.ok()) return std::nullopt;
  st.bind(1, root);
  st.bind(2, normalise_key(key));
  st.bind(3, name);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  // The length comes from sqlite3_column_bytes, so embedded zero bytes are kept. A null text
  // yields an empty string.
  return std::string(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
}

key_store::write_result key_store::set(std::string_view root, std::string_view key, std::string_view name,
                                       std::string_view value) {
  // Checked before taking the lock, so an oversized value never opens the file.
  if (value.size() > kMaxValueBytes) return write_result::too_large;
  std::lock_guard lock(mutex_);
  if (!open_locked()) return write_result::failed;
  // One statement, so a concurrent writer in another process cannot slip in
  // between the comparison and the write.
  statement st(db_,
               "INSERT INTO registry_values(root, key, name, value) VALUES(?1, ?2, ?3, ?4) "
               "ON CONFLICT(root, key, name) DO UPDATE SET value=excluded.value "
               "WHERE value IS NOT excluded.value");
  if (!st.ok()) return write_result::failed;
  st.bind(1, root);
  st.bind(2, normalise_key(key));
  st.bind(3, name);
  st.bind(4, value);
  if (st.step() != SQLITE_DONE) return write_result::failed;
  // A conflicting row whose value is equal is not updated, so the change count is 0 and the result
  // is unchanged.
  return sqlite3_changes(db_) > 0 ? write_result::written : write_result::unchanged;
}

bool key_store::remove(std::string_view root, std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!open_locked()) return false;
  statement st(db_, "DELETE FROM registry_values WHERE root=?1 AND key=?2 AND name=?3");
  if (!st.ok()) return false;
  st.bind(1, root);
  st.bind(2, normalise_key(key));
  st.bind(3, name);
  // DELETE also finishes with SQLITE_DONE when no row matched, so removing a missing value returns
  // true.
  return st.step() == SQLITE_DONE;
}

}  // namespace platform
