/*
 * Turns SQL text into bound, stepped statements on a single SQLite connection, with failures in
 * binding and stepping raised as exceptions. Db::q hands out a Stmt over a cached statement; the
 * caller binds parameters (counted from 1), steps, then reads columns (counted from 0) of the
 * current row. Tx brackets such work in a transaction on the same connection.
 */
#pragma once
// A thin RAII layer over the SQLite C API: one connection, cached prepared statements.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnholm::server {

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(const Stmt&) = delete;
  // The statement is reset, not finalized, because it stays in Db's cache; a reset alone would
  // keep the old bindings for the next user.
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  Stmt& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(s_, i, v)); }
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary, as in the const char*
    // overload.
    return check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  // Without this overload a string literal would convert to bool and be stored as 1.
  Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
  Stmt& bind_blob(int i, const std::string& v) {
    return check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    if (!v) return check(sqlite3_bind_null(s_, i));
    return bind(i, *v);
  }

  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
  }

  bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  std::string text(int c) const {
    // SQLite gives a null pointer for NULL and for a zero-length value, so both read as "";
    // opt_text tells them apart.
    auto p = reinterpret_cast<const char*>(sqlite3_column_blob(s_, c));
    return p ? std::string(p, sqlite3_column_bytes(s_, c)) : std::string();
  }
  std::optional<std::string> opt_text(int c) const {
    return null(c) ? std::nullopt : std::optional<std::string>(text(c));
  }
  std::optional<std::int64_t> opt_i64(int c) const {
    return null(c) ? std::nullopt : std::optional<std::int64_t>(i64(c));
  }

 private:
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    return *this;
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class Db {
 public:
  explicit Db(const std::filesystem::path& file);
  Db(const Db&) = delete;
  ~Db();

  Stmt q(const std::string& sql);  // cached; one user at a time (callers hold the lock)
  void exec(const std::string& sql);
  std::int64_t last_id() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// Commits on commit(), rolls back when left otherwise.
class Tx {
 public:
  // IMMEDIATE takes the write lock at the start, so a read followed by a write cannot fail halfway
  // on upgrading its lock.
  explicit Tx(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  void commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT returns: if it throws, the destructor still rolls back.
    done_ = true;
  }
  ~Tx() {
    if (!done_) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace tarnholm::server
