// A thin RAII layer over one SQLite connection. The connection is shared by the whole
// process and used by one caller at a time: a Session is exclusive use of it (a
// transaction holds its Session until it commits or rolls back), and every value reaches
// SQL as a bound parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvanta::store {

// The engine's codes of a failed call, carried as the payload of its Error.
struct SqliteError {
  int code = 0;
  int extended = 0;
};

// The error "sql: database is closed" of a connection that was closed.
const Error& ErrClosed();

class Conn;

// A parameter value for lists whose length is known only at run time.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// A prepared statement. Parameters are numbered from 1.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  template <class T>
  requires std::is_integral_v<T> Result<void> bind(int i, T v) { return bind_int(i, static_cast<int64_t>(v)); }
  Result<void> bind(int i, double v);
  Result<void> bind(int i, std::string_view v);
  Result<void> bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Result<void> bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Result<void> bind(int i, std::nullptr_t);
  // Binds text without copying it, for values of megabytes: `v` must stay alive and unchanged
  // until the statement is reset or destroyed.
  Result<void> bind_borrowed(int i, std::string_view v);
  template <class T>
  Result<void> bind(int i, const std::optional<T>& v) {
    if (!v) return bind(i, nullptr);
    return bind(i, *v);
  }

  // Binds the values to parameters 1, 2, ...
  template <class... A>
  Result<void> bind_all(const A&... args) {
    int i = 0;
    Result<void> r;
    ((r ? (r = bind(++i, args), 0) : 0), ...);
    return r;
  }

  // Binds `values` to parameters first, first + 1, ...
  Result<void> bind_list(const std::vector<Value>& values, int first = 1);

  // One step: true when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Steps until done; returns the number of rows changed.
  Result<int64_t> exec();
  // Makes the statement ready to run again with new values.
  void reset();

  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  bool is_null(int col) const;

 private:
  friend class Session;
  Result<void> bind_int(int i, int64_t v);
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// Exclusive use of the connection; other callers wait until it is released. Statements
// prepared through a Session must be finished before it is released.
class Session {
 public:
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // Runs SQL text of one or more statements, without parameters (schema scripts).
  Result<void> exec_script(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  // Prepares, binds and runs a statement that returns no rows; the number of rows changed.
  template <class... A>
  Result<int64_t> exec(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    return st->exec();
  }
  // Prepares and binds a statement whose rows the caller steps through.
  template <class... A>
  Result<Stmt> query(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    return st;
  }

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Conn;
  Session(std::shared_ptr<Conn> conn, std::unique_lock<std::mutex> lock, sqlite3* db)
      : conn_(std::move(conn)), lock_(std::move(lock)), db_(db) {}
  std::shared_ptr<Conn> conn_;
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_ = nullptr;
};

// A transaction: holds the connection from begin until commit or rollback; rolled back
// when dropped without a commit.
class Tx {
 public:
  Tx(Tx&& o) noexcept : s_(std::move(o.s_)), open_(o.open_) { o.open_ = false; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Session& session() { return s_; }
  Session* operator->() { return &s_; }
  Result<void> commit();
  Result<void> rollback();

 private:
  friend class Conn;
  explicit Tx(Session s) : s_(std::move(s)), open_(true) {}
  Session s_;
  bool open_ = false;
};

// Every method may be called from any thread; each first waits until no Session holds the
// connection, and the statement forms then block on SQLite's disk work. A thread that holds
// a Session or Tx must use it and never call the Conn again (that would wait on itself).
// Sessions, transactions and statements belong to one thread at a time.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Opens (creating when missing) exactly the file at `path`: no URI parsing, so "?", "#"
  // and "%" in the name are ordinary characters.
  static Result<std::shared_ptr<Conn>> open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits until the connection is free and takes it.
  Result<Session> session();
  // BEGIN on a taken connection.
  Result<Tx> begin();

  // One-statement conveniences; each takes the connection for the duration of the call.
  Result<void> exec_script(std::string_view sql);
  template <class... A>
  Result<int64_t> exec(std::string_view sql, const A&... args) {
    auto s = session();
    if (!s) return fail(s.error());
    return s->exec(sql, args...);
  }

  // Closes the connection (waiting for the current user); later calls fail with ErrClosed.
  Result<void> close();
  bool closed();

 private:
  Conn() = default;
  std::mutex mu_;  // guards db_; a Session holds it, so one user at a time
  sqlite3* db_ = nullptr;
};

// The engine's error of the last failed call on `db` ("database is locked", ...).
Error sqlite_error(sqlite3* db, int rc);

}  // namespace corvanta::store
