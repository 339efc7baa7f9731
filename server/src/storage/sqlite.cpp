// The embedded backend: one SQLite file in WAL mode, one connection, one caller at a time.
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "storage/password_resets.hpp"
#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

class SqliteStatement final : public sql::Statement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~SqliteStatement() override { sqlite3_finalize(s_); }

  void bind_i64(int i, std::int64_t v) override { check(sqlite3_bind_int64(s_, i, v)); }
  void bind_text(int i, std::string_view v) override {
    check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void bind_blob(int i, std::string_view v) override {
    check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void bind_null(int i, sql::Type) override { check(sqlite3_bind_null(s_, i)); }

  bool step() override {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  bool null(int c) override { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  std::int64_t i64(int c) override { return sqlite3_column_int64(s_, c); }
  std::string text(int c) override {
    auto p = reinterpret_cast<const char*>(sqlite3_column_blob(s_, c));
    return p ? std::string(p, sqlite3_column_bytes(s_, c)) : std::string();
  }
  void reset() override {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
};

class SqliteConn final : public sql::Conn {
 public:
  explicit SqliteConn(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open database " + file.string() + ": " + msg);
    }
    sqlite3_busy_timeout(db_, 5000);
    // WAL with synchronous=NORMAL: a committed transaction survives the process being killed;
    // only a power cut can take back the last few.
    // Turning a new file to WAL takes it whole and does not wait on the busy timeout: servers
    // opening one new file together wait their turn here instead of failing.
    for (int tries = 0;; ++tries) {
      int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) break;
      if (rc != SQLITE_BUSY || tries == 250) {
        throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
  }
  ~SqliteConn() override {
    cache_.clear();
    sqlite3_close(db_);
  }

  void exec(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("database: " + msg);
    }
  }
  std::int64_t changes() override { return sqlite3_changes(db_); }
  void begin() override { exec("BEGIN IMMEDIATE"); }
  sql::Dialect dialect() const override { return sql::Dialect::sqlite; }

 protected:
  sql::Statement& prepare(const std::string& sql) override {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_) + " in " + sql);
      }
      it = cache_.emplace(sql, std::make_unique<SqliteStatement>(db_, s)).first;
    }
    return *it->second;
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

class SqliteDatabase final : public sql::Database {
 public:
  explicit SqliteDatabase(const std::filesystem::path& file) : conn_(file) {}
  Lease lease() override {
    mu_.lock();
    return Lease(conn_, [this] { mu_.unlock(); });
  }
  sql::Dialect dialect() const override { return sql::Dialect::sqlite; }

 private:
  std::mutex mu_;
  SqliteConn conn_;
};

}  // namespace

std::unique_ptr<Storage> open_sqlite_storage(const std::filesystem::path& file) {
  return open_sql_storage(std::make_unique<SqliteDatabase>(file));
}

void snapshot_sqlite(const std::filesystem::path& from, const std::filesystem::path& to) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto fail = [&](const std::string& what, sqlite3* db) {
    std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(src);
    sqlite3_close(dst);
    std::filesystem::remove(to);
    throw std::runtime_error(msg);
  };
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail("cannot open " + from.string(), src);
  }
  sqlite3_busy_timeout(src, 5000);
  if (std::filesystem::exists(to)) fail(to.string() + " already exists", nullptr);
  if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    fail("cannot create " + to.string(), dst);
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) fail("cannot start the snapshot", dst);
  // All pages in one step: one read transaction on the source, so the copy is the database as of
  // one moment even while servers keep committing (WAL lets them). A step refused by a lock is
  // simply tried again.
  int rc = SQLITE_OK;
  for (int tries = 0; tries < 100; ++tries) {
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) fail("snapshot of " + from.string() + " failed", dst);
  // The copy is a plain rollback-journal file until a server opens it; its pages are on disk
  // once the connection closes (the backup committed with synchronous=FULL).
  sqlite3_close(src);
  src = nullptr;
  if (sqlite3_close(dst) != SQLITE_OK) fail("cannot finish " + to.string(), dst);
}

}  // namespace tarnholm::server
