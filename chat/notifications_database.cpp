/*
 * Keeps push notifications in a per-user SQLite file through a private user_store_file subclass
 * that supplies the file name and the two table schemas. Each operation gets the database from
 * open_waiting and returns quietly when that yields null. save_all replaces every row inside one
 * transaction, load_latest reads back at most 32 rows, and delete_by_id removes a single row.
 */
#include "chat/notifications_database.h"

#include "chat/detail/chat_sqlite.h"
#include "foundation/log.h"

using chat_store::statement;

class notifications_database::db_impl : public chat_store::user_store_file {
 public:
  db_impl(const std::string& folder, std::uint64_t ravoId)
      : user_store_file(folder, ravoId, "notifications.dat",
                        {"CREATE TABLE notification_message (id INTEGER PRIMARY KEY, notify_type INT, timestamp_ INTEGER, "
         "from_ravo_number INTEGER, to_ravor_number INTEGER, summary VARCHAR (255), url VARCHAR (255), content "
         "VARCHAR (255), app_id INTEGER, is_read BOOLEAN, is_user_processed BOOLEAN); ",
         "CREATE TABLE database_version (ver INTEGER); "}) {}
};

notifications_database::notifications_database(const std::string& folder, std::uint64_t ravoId)
    : impl_(std::make_unique<db_impl>(folder, ravoId)) {}
notifications_database::~notifications_database() = default;

std::uint64_t notifications_database::owner() const { return impl_->owner; }
std::string notifications_database::file_path() const { return impl_->GetFilePath(); }

namespace {
// The length is passed explicitly, so the text is not cut at an embedded zero byte;
// SQLITE_TRANSIENT makes SQLite copy it, because the string belongs to the message.
void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
}  // namespace

void notifications_database::save_all(const list& all) {
  sqlite3* db = impl_->open_waiting();
  if (!db) return;
  // One transaction: the delete and the rows stand or fall together, so an
  // interrupted save leaves the previous list, never a part of the new one.
  if (sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Trel::log::warning("chat store", "saving the notifications could not begin: {}", sqlite3_errmsg(db));
    return;
  }
  bool ok = true;
  {
    statement clear(db, "DELETE FROM notification_message; ");
    // If the delete or the preparation of the insert fails, every row is skipped and
    // end_transaction receives ok as false.
    ok = clear.run("clearing the notifications");
    statement put(db,
                  "INSERT OR REPLACE INTO notification_message (id,notify_type,timestamp_,from_ravo_number,"
                  "to_ravor_number,summary,url,content,app_id,is_read,is_user_processed) VALUES (?,?,?,?,?,?,?,?,?,?,?);");
    ok = ok && static_cast<bool>(put);
    for (const auto& n : all) {
      if (!ok) break;
      // Null entries in the list are skipped without failing the save.
      if (!n) continue;
      sqlite3_stmt* s = put.get();
      // The reset lets the one prepared insert run again for each row; every binding from the
      // previous row is overwritten below.
      sqlite3_reset(s);
      // Unsigned ids are stored as signed 64-bit integers; load_latest casts them back, so the bit
      // pattern survives the round trip.
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(n->id()));
      sqlite3_bind_int(s, 2, n->notify_type());
      sqlite3_bind_int64(s, 3, n->timestamp());
      sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(n->from_ravo_id()));
      sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(n->to_ravo_id()));
      bind_text(s, 6, n->summary());
      bind_text(s, 7, n->url());
      bind_text(s, 8, n->content());
      sqlite3_bind_int64(s, 9, static_cast<sqlite3_int64>(n->app_id()));
      sqlite3_bind_int(s, 10, n->is_read() ? 1 : 0);
      sqlite3_bind_int(s, 11, n->is_user_processed() ? 1 : 0);
      ok = put.run("storing a notification");
    }
  }
  chat_store::end_transaction(db, ok, "saving the notifications");
}

void notifications_database::load_latest(list& out) {
  out.clear();
  sqlite3* db = impl_->open_waiting();
  if (!db) return;
  // The inner query keeps the 32 newest rows and the outer one orders them oldest first.
  // Achievement rows are dropped after the limit is applied, so fewer than 32 can come back even
  // when more are stored.
  statement s(db,
              "SELECT* FROM(SELECT * FROM notification_message ORDER BY timestamp_ DESC LIMIT 32) ORDER BY timestamp_;");
  if (!s) return;
  out.reserve(32);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    sqlite3_stmt* r = s.get();
    const int type = sqlite3_column_int(r, 1);
    if (type == chat::Achievement_Unlock_Notification) continue;
    auto n = std::make_shared<chat::PushNotificationMessage>();
    // 64-bit reads: ids and millisecond times pass 2^31.
    n->set_id(static_cast<std::uint64_t>(sqlite3_column_int64(r, 0)));
    n->set_notify_type(static_cast<chat::NotificationType>(type));
    n->set_timestamp(sqlite3_column_int64(r, 2));
    n->set_from_ravo_id(static_cast<std::uint64_t>(sqlite3_column_int64(r, 3)));
    n->set_to_ravo_id(static_cast<std::uint64_t>(sqlite3_column_int64(r, 4)));
    // Column indexes follow the table's column order, with id at 0.
    n->set_summary(ILocalDatabase::GetColumnText(r, 5));
    n->set_url(ILocalDatabase::GetColumnText(r, 6));
    n->set_content(ILocalDatabase::GetColumnText(r, 7));
    n->set_app_id(static_cast<std::uint64_t>(sqlite3_column_int64(r, 8)));
    n->set_is_read(sqlite3_column_int(r, 9) != 0);
    n->set_is_user_processed(sqlite3_column_int(r, 10) != 0);
    out.push_back(std::move(n));
  }
}

void notifications_database::delete_by_id(std::uint64_t id) {
  sqlite3* db = impl_->open_waiting();
  if (!db) return;
  statement s(db, "DELETE FROM notification_message WHERE id=?;");
  if (!s) return;
  sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(id));
  // An id with no matching row deletes nothing, and SQLite does not treat that as an error.
  s.run("deleting a notification");
}
