// PostgreSQL: a pool of connections shared by the threads of one process; several processes
// share the database. Statements are prepared once per connection and exchanged in binary.
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kBytea = 17, kBool = 16;

// `?` and `?N` (outside quotes) become `$N`, the way SQLite numbers them.
std::string dollar_params(const std::string& in, int& count) {
  std::string out;
  out.reserve(in.size() + 16);
  int highest = 0;
  char quote = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (quote) {
      out += ch;
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
      continue;
    }
    if (ch != '?') {
      out += ch;
      continue;
    }
    int n = 0;
    std::size_t j = i + 1;
    while (j < in.size() && in[j] >= '0' && in[j] <= '9') n = n * 10 + (in[j++] - '0');
    if (j == i + 1) n = highest + 1;
    highest = std::max(highest, n);
    out += "$" + std::to_string(n);
    i = j - 1;
  }
  count = highest;
  return out;
}

[[noreturn]] void fail(PGconn* c, const std::string& what) {
  std::string msg = PQerrorMessage(c);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  throw std::runtime_error("database: " + what + msg);
}

class PgConn;

class PgStatement final : public sql::Statement {
 public:
  PgStatement(PgConn& conn, std::string name, const std::string& sql);
  ~PgStatement() override { clear(); }

  void bind_i64(int i, std::int64_t v) override {
    std::uint64_t u = static_cast<std::uint64_t>(v);
    char be[8];
    for (int k = 7; k >= 0; --k) {
      be[k] = static_cast<char>(u & 0xff);
      u >>= 8;
    }
    set(i, std::string(be, 8), kInt8);
  }
  void bind_text(int i, std::string_view v) override { set(i, std::string(v), kText); }
  void bind_blob(int i, std::string_view v) override { set(i, std::string(v), kBytea); }
  void bind_null(int i, sql::Type t) override {
    slot(i);
    values_[i - 1].reset();
    types_[i - 1] = t == sql::Type::integer ? kInt8 : t == sql::Type::blob ? kBytea : kText;
  }

  bool step() override;
  bool null(int c) override { return PQgetisnull(res_, row_, c) != 0; }
  std::int64_t i64(int c) override {
    if (null(c)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(res_, row_, c));
    switch (PQftype(res_, c)) {
      case kInt8: return be(p, 8);
      case kInt4: return static_cast<std::int32_t>(be(p, 4));
      case kInt2: return static_cast<std::int16_t>(be(p, 2));
      case kBool: return p[0] != 0;
      default: throw std::runtime_error("database: column " + std::to_string(c) + " is no integer");
    }
  }
  std::string text(int c) override {
    return std::string(PQgetvalue(res_, row_, c), PQgetlength(res_, row_, c));
  }
  void reset() override {
    clear();
    for (auto& v : values_) v.reset();
  }

 private:
  static std::int64_t be(const unsigned char* p, int n) {
    std::uint64_t u = 0;
    for (int k = 0; k < n; ++k) u = (u << 8) | p[k];
    return static_cast<std::int64_t>(u);
  }
  void slot(int i) {
    if (i < 1 || i > static_cast<int>(values_.size())) {
      throw std::runtime_error("database: no parameter " + std::to_string(i));
    }
  }
  void set(int i, std::string v, Oid type) {
    slot(i);
    values_[i - 1] = std::move(v);
    types_[i - 1] = type;
  }
  void clear() {
    if (res_) PQclear(res_);
    res_ = nullptr;
    row_ = -1;
  }

  PgConn& conn_;
  std::string name_, sql_;
  bool prepared_ = false;
  std::vector<std::optional<std::string>> values_;
  std::vector<Oid> types_;
  PGresult* res_ = nullptr;
  int row_ = -1;
};

class PgConn final : public sql::Conn {
 public:
  explicit PgConn(const std::string& url) : c_(PQconnectdb(url.c_str())) {
    if (!c_ || PQstatus(c_) != CONNECTION_OK) {
      std::string msg = c_ ? PQerrorMessage(c_) : "out of memory";
      if (c_) PQfinish(c_);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      throw std::runtime_error("cannot connect to the database: " + msg);
    }
    // Notices (e.g. of an empty text-search phrase) are no business of the server's log.
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
    exec("SET client_min_messages = warning");
  }
  ~PgConn() override {
    cache_.clear();
    PQfinish(c_);
  }

  void exec(const std::string& sql) override {
    PGresult* r = PQexec(c_, sql.c_str());
    auto st = PQresultStatus(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(c_, "");
  }
  std::int64_t changes() override { return changes_; }
  void begin() override { exec("BEGIN"); }
  sql::Dialect dialect() const override { return sql::Dialect::postgres; }

  bool healthy() const { return PQstatus(c_) == CONNECTION_OK; }
  // A connection goes back to the pool outside any transaction.
  void settle() {
    if (healthy() && PQtransactionStatus(c_) != PQTRANS_IDLE) {
      try {
        exec("ROLLBACK");
      } catch (...) {
      }
    }
  }

  PGconn* raw() const { return c_; }
  std::int64_t changes_ = 0;

 protected:
  sql::Statement& prepare(const std::string& sql) override {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      auto name = "t" + std::to_string(cache_.size() + 1);
      it = cache_.emplace(sql, std::make_unique<PgStatement>(*this, name, sql)).first;
    }
    return *it->second;
  }

 private:
  PGconn* c_;
  std::map<std::string, std::unique_ptr<PgStatement>> cache_;
};

PgStatement::PgStatement(PgConn& conn, std::string name, const std::string& sql)
    : conn_(conn), name_(std::move(name)) {
  int n = 0;
  sql_ = dollar_params(sql, n);
  values_.resize(n);
  types_.assign(n, 0);
}

bool PgStatement::step() {
  if (!res_) {
    PGconn* c = conn_.raw();
    const int n = static_cast<int>(values_.size());
    if (!prepared_) {
      PGresult* r = PQprepare(c, name_.c_str(), sql_.c_str(), n, types_.data());
      auto st = PQresultStatus(r);
      PQclear(r);
      if (st != PGRES_COMMAND_OK) fail(c, "");
      prepared_ = true;
    }
    std::vector<const char*> vals(n);
    std::vector<int> lens(n), fmts(n, 1);
    for (int i = 0; i < n; ++i) {
      if (values_[i]) {
        vals[i] = values_[i]->data();
        lens[i] = static_cast<int>(values_[i]->size());
      }
    }
    res_ = PQexecPrepared(c, name_.c_str(), n, vals.data(), lens.data(), fmts.data(), 1);
    auto st = PQresultStatus(res_);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      clear();
      fail(c, "");
    }
    const char* touched = PQcmdTuples(res_);
    conn_.changes_ = touched && *touched ? std::atoll(touched) : 0;
    row_ = -1;
  }
  return ++row_ < PQntuples(res_);
}

class PgDatabase final : public sql::Database {
 public:
  PgDatabase(std::string url, int size) : url_(std::move(url)), size_(std::max(1, size)) {
    idle_.push_back(std::make_unique<PgConn>(url_));  // fails early on a wrong address
    open_ = 1;
  }

  Lease lease() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
    std::unique_ptr<PgConn> c;
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
      lock.unlock();
      try {
        c = std::make_unique<PgConn>(url_);
      } catch (...) {
        std::lock_guard again(mu_);
        --open_;
        cv_.notify_one();
        throw;
      }
    }
    PgConn* raw = c.release();
    return Lease(*raw, [this, raw] { give_back(raw); });
  }
  sql::Dialect dialect() const override { return sql::Dialect::postgres; }

 private:
  void give_back(PgConn* raw) {
    std::unique_ptr<PgConn> c(raw);
    c->settle();
    std::lock_guard lock(mu_);
    if (c->healthy()) {
      idle_.push_back(std::move(c));
    } else {
      --open_;  // a broken connection is dropped; the next lease opens a fresh one
    }
    cv_.notify_one();
  }

  std::string url_;
  int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  int open_ = 0;
};

}  // namespace

std::unique_ptr<Storage> open_postgres_storage(const std::string& url, int connections) {
  return open_sql_storage(std::make_unique<PgDatabase>(url, connections));
}

}  // namespace tarnholm::server
