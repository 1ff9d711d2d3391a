/*
 * Turns SQLite's C calls into owned statements, sessions and transactions that report failure
 * through Result. Conn's session() locks the mutex and hands that lock on inside a Session; SQL
 * prepared there becomes a Stmt, which is bound, stepped and read by column. begin() moves such a
 * Session into a Tx, so the connection stays taken until the Tx object itself is destroyed, even
 * after commit or rollback. A Session also shares ownership of its Conn, which keeps the mutex and
 * handle alive under it.
 */
#include "internal/store/sqlite.h"

#include <sqlite3.h>

#include <cstring>

#include "base/gofmt.h"
#include "base/syserr.h"

namespace corvanta::store {

const Error& ErrClosed() {
  static const Error e = Error::sentinel("sql: database is closed");
  return e;
}

// Call this straight after the failing call: message and extended code are read from the
// connection, and another call on it may replace them. The low byte is the primary code, so a
// unique violation of 2067 is stored as code 19 with extended 2067.
Error sqlite_error(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  if ((rc & 0xff) == SQLITE_CANTOPEN && db) {
    int sys = sqlite3_system_errno(db);
    if (sys != 0) text += ": " + syserr::errno_text(sys);
  }
  return Error::with_payload(std::move(text), SqliteError{rc & 0xff, ext});
}

// ---------------------------------------------------------------------------------------
// Stmt

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }

// The old statement is finalized before its pointer is overwritten, or it would leak; the self
// check keeps an object from finalizing the statement it is about to keep.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Result<void> Stmt::bind_int(int i, int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Result<void> Stmt::bind(int i, double v) {
  int rc = sqlite3_bind_double(st_, i, v);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Result<void> Stmt::bind(int i, std::string_view v) {
  // A non-null pointer even for empty text, so '' is bound and not NULL.
  int rc = sqlite3_bind_text64(st_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Result<void> Stmt::bind_borrowed(int i, std::string_view v) {
  int rc = sqlite3_bind_text64(st_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Result<void> Stmt::bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

// The variant's held type picks the bind overload. With first = 3, two values fill parameters 3
// and 4; a failure stops the loop and leaves the earlier ones bound.
Result<void> Stmt::bind_list(const std::vector<Value>& values, int first) {
  int i = first;
  for (const auto& v : values) {
    auto r = std::visit([&](const auto& x) -> Result<void> { return bind(i, x); }, v);
    if (!r) return r;
    ++i;
  }
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, rc));
}

// Rows are stepped over and dropped. The count is that of the connection's latest INSERT, UPDATE
// or DELETE, so after a statement such as CREATE TABLE it is still the older number.
Result<int64_t> Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

// sqlite3_reset keeps the bindings, so they are cleared separately; a parameter not bound again is
// then NULL. The ignored result only repeats an error that step() has already returned.
void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

// The text call comes before the byte count because it may convert the value, and the count must
// be that of the converted text. NULL reads as an empty string; is_null() tells them apart.
std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

// ---------------------------------------------------------------------------------------
// Session and Tx

Result<void> Session::exec_script(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e = Error::with_payload(msg ? std::string(msg) : std::string(sqlite3_errstr(rc)),
                                  SqliteError{rc & 0xff, sqlite3_extended_errcode(db_)});
    sqlite3_free(msg);
    return fail(e);
  }
  return {};
}

Result<Stmt> Session::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return fail(sqlite_error(db_, rc));
  }
  // Blank or comment-only SQL compiles without error but yields no statement.
  if (!st) return fail(Error("empty statement"));
  return Stmt(db_, st);
}

int64_t Session::changes() const { return sqlite3_changes64(db_); }
int64_t Session::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// The body runs before s_ is destroyed, so the ROLLBACK still has the connection locked. A
// moved-from Tx has open_ false and does nothing.
Tx::~Tx() {
  if (open_) (void)rollback();
}

// Even a failed commit ends this Tx: open_ is cleared, so a retry has to start with a new begin().
Result<void> Tx::commit() {
  if (!open_) return fail(Error("sql: transaction has already been committed or rolled back"));
  auto r = s_.exec_script("COMMIT");
  if (!r) {
    // A failed COMMIT can leave the transaction open; end it so the connection is clean.
    if (!sqlite3_get_autocommit(s_.raw())) (void)s_.exec_script("ROLLBACK");
  }
  open_ = false;
  return r;
}

Result<void> Tx::rollback() {
  if (!open_) return fail(Error("sql: transaction has already been committed or rolled back"));
  // Cleared first, so that a failed ROLLBACK is not tried again by the destructor.
  open_ = false;
  if (sqlite3_get_autocommit(s_.raw())) return {};  // the engine already rolled back
  return s_.exec_script("ROLLBACK");
}

// ---------------------------------------------------------------------------------------
// Conn

Result<std::shared_ptr<Conn>> Conn::open(const std::string& path) {
  // This SQLite build reads names that begin with "file:" as URIs; "./" keeps such a
  // relative name a plain file name.
  std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its message must be read before the handle is
    // closed.
    Error e = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  std::shared_ptr<Conn> c(new Conn());
  c->db_ = db;
  return c;
}

Conn::~Conn() {
  if (db_) sqlite3_close_v2(db_);
}

// db_ is tested only once the lock is held, since close() may have run while this caller waited.
Result<Session> Conn::session() {
  std::unique_lock lk(mu_);
  if (!db_) return fail(ErrClosed());
  sqlite3* db = db_;
  return Session(shared_from_this(), std::move(lk), db);
}

// A plain BEGIN takes no lock on the file yet, so a busy error can still come from a later
// statement. If BEGIN fails, the local Session frees the connection on return.
Result<Tx> Conn::begin() {
  auto s = session();
  if (!s) return fail(s.error());
  if (auto r = s->exec_script("BEGIN"); !r) return fail(r.error());
  return Tx(std::move(*s));
}

Result<void> Conn::exec_script(std::string_view sql) {
  auto s = session();
  if (!s) return fail(s.error());
  return s->exec_script(sql);
}

// Closing twice succeeds. The handle is dropped whatever the result, and sqlite3_close_v2 puts off
// the real close until remaining statements are finalized.
Result<void> Conn::close() {
  std::lock_guard lk(mu_);
  if (!db_) return {};
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return fail(Error(sqlite3_errstr(rc)));
  return {};
}

bool Conn::closed() {
  std::lock_guard lk(mu_);
  return db_ == nullptr;
}

}  // namespace corvanta::store
