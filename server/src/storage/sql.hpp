#pragma once
// The one SQL surface the repositories are written against. Statements use SQLite's placeholder
// style (`?` and `?N`); a backend rewrites them for its engine. Where the engines differ the
// repository asks `dialect()` and passes the other text.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnholm::server::sql {

enum class Dialect { sqlite, postgres };
enum class Type { integer, text, blob };

// A prepared statement owned (and cached) by its connection.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual void bind_i64(int i, std::int64_t v) = 0;
  virtual void bind_text(int i, std::string_view v) = 0;
  virtual void bind_blob(int i, std::string_view v) = 0;
  virtual void bind_null(int i, Type t) = 0;
  virtual bool step() = 0;  // runs on the first call; true while a row is available
  virtual bool null(int c) = 0;
  virtual std::int64_t i64(int c) = 0;
  virtual std::string text(int c) = 0;
  virtual void reset() = 0;
};

// A borrowed statement: binds by index, reads the current row, resets when dropped.
class Stmt {
 public:
  explicit Stmt(Statement& s) : s_(&s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  ~Stmt() {
    if (s_) s_->reset();
  }

  Stmt& bind(int i, std::int64_t v) { return s_->bind_i64(i, v), *this; }
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int i, const std::string& v) { return s_->bind_text(i, v), *this; }
  Stmt& bind(int i, const char* v) { return s_->bind_text(i, v), *this; }
  Stmt& bind_blob(int i, const std::string& v) { return s_->bind_blob(i, v), *this; }
  Stmt& bind(int i, const std::optional<std::int64_t>& v) {
    if (!v) return s_->bind_null(i, Type::integer), *this;
    return bind(i, *v);
  }
  Stmt& bind(int i, const std::optional<std::string>& v) {
    if (!v) return s_->bind_null(i, Type::text), *this;
    return bind(i, *v);
  }

  bool step() { return s_->step(); }
  void run() {
    while (step()) {
    }
  }

  bool null(int c) const { return s_->null(c); }
  std::int64_t i64(int c) const { return s_->i64(c); }
  std::string text(int c) const { return s_->text(c); }
  std::optional<std::string> opt_text(int c) const {
    return null(c) ? std::nullopt : std::optional<std::string>(text(c));
  }
  std::optional<std::int64_t> opt_i64(int c) const {
    return null(c) ? std::nullopt : std::optional<std::int64_t>(i64(c));
  }

 private:
  Statement* s_;
};

// One connection, used by one caller at a time (a Lease).
class Conn {
 public:
  virtual ~Conn() = default;
  Stmt q(const std::string& sql) { return Stmt(prepare(sql)); }
  virtual void exec(const std::string& sql) = 0;  // several statements, no parameters
  virtual std::int64_t changes() = 0;             // rows touched by the last statement
  virtual void begin() = 0;                       // a write transaction
  virtual Dialect dialect() const = 0;
  bool pg() const { return dialect() == Dialect::postgres; }
  // `a` on SQLite, `b` on PostgreSQL.
  const char* pick(const char* a, const char* b) const { return pg() ? b : a; }

 protected:
  virtual Statement& prepare(const std::string& sql) = 0;
};

// Hands out connections; a lease gives its connection back when dropped.
class Database {
 public:
  class Lease {
   public:
    Lease(Conn& c, std::function<void()> release) : c_(&c), release_(std::move(release)) {}
    Lease(Lease&& o) noexcept : c_(o.c_), release_(std::move(o.release_)) { o.release_ = nullptr; }
    Lease(const Lease&) = delete;
    ~Lease() {
      if (release_) release_();
    }
    Conn* operator->() const { return c_; }
    Conn& operator*() const { return *c_; }

   private:
    Conn* c_;
    std::function<void()> release_;
  };

  virtual ~Database() = default;
  virtual Lease lease() = 0;
  virtual Dialect dialect() const = 0;
};

// Commits on commit(), rolls back when left otherwise.
class Tx {
 public:
  explicit Tx(Conn& c) : c_(c) { c_.begin(); }
  Tx(const Tx&) = delete;
  void commit() {
    c_.exec("COMMIT");
    done_ = true;
  }
  ~Tx() {
    if (!done_) {
      try {
        c_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }

 private:
  Conn& c_;
  bool done_ = false;
};

}  // namespace tarnholm::server::sql
