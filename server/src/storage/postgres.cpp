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

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kNumeric = 1700;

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

std::string trimmed(std::string msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

std::int64_t big_endian(const unsigned char* p, int n) {
  std::uint64_t u = 0;
  for (int k = 0; k < n; ++k) u = (u << 8) | p[k];
  return static_cast<std::int64_t>(u);
}

// A whole number in NUMERIC's binary form (what SUM over BIGINT gives): base-10000 digits.
std::int64_t numeric_whole(const unsigned char* p, int len) {
  if (len < 8) throw std::runtime_error("database: malformed numeric");
  const int ndigits = static_cast<std::int16_t>(big_endian(p, 2));
  const int weight = static_cast<std::int16_t>(big_endian(p + 2, 2));
  const int sign = static_cast<int>(big_endian(p + 4, 2));
  if (sign == 0xC000) throw std::runtime_error("database: numeric is not a number");
  if (len < 8 + 2 * ndigits) throw std::runtime_error("database: malformed numeric");
  std::int64_t v = 0;
  for (int d = 0; d <= weight; ++d) {
    const std::int64_t digit = d < ndigits ? big_endian(p + 8 + 2 * d, 2) : 0;
    if (v > (INT64_MAX - digit) / 10000) throw std::runtime_error("database: numeric out of range");
    v = v * 10000 + digit;
  }
  return sign == 0x4000 ? -v : v;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    if (i + n >= s.size()) return false;  // cut off
    for (int k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

class PgConn;

// Every parameter is declared by how it is bound (the server cannot type `?2 IS NULL OR x = ?2`
// on its own): BIGINT and TEXT go as text, BYTEA as bytes. Results come back in binary.
class PgStatement final : public sql::Statement {
 public:
  PgStatement(PgConn& conn, std::string name, const std::string& sql);
  ~PgStatement() override { clear(); }

  void bind_i64(int i, std::int64_t v) override { set(i, std::to_string(v), kInt8); }
  void bind_text(int i, std::string_view v) override {
    // TEXT holds UTF-8 without NUL (and a text parameter would end at the first one).
    if (v.find('\0') != std::string_view::npos) {
      throw UnstorableText("text with a NUL character cannot be stored");
    }
    if (!valid_utf8(v)) throw UnstorableText("text that is not UTF-8 cannot be stored");
    set(i, std::string(v), kText);
  }
  void bind_blob(int i, std::string_view v) override { set(i, std::string(v), kBytea); }
  void bind_null(int i, sql::Type t) override {
    slot(i);
    values_[i - 1].reset();
    kinds_[i - 1] = t == sql::Type::integer ? kInt8 : t == sql::Type::blob ? kBytea : kText;
  }

  bool step() override;
  bool null(int c) override { return PQgetisnull(res_, row_, c) != 0; }
  std::int64_t i64(int c) override {
    if (null(c)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(res_, row_, c));
    const int len = PQgetlength(res_, row_, c);
    switch (PQftype(res_, c)) {
      case kInt8: return big_endian(p, 8);
      case kInt4: return static_cast<std::int32_t>(big_endian(p, 4));
      case kInt2: return static_cast<std::int16_t>(big_endian(p, 2));
      case kBool: return p[0] != 0;
      case kNumeric: return numeric_whole(p, len);
      default: throw std::runtime_error("database: column " + std::to_string(c) + " is no integer");
    }
  }
  std::string text(int c) override {
    switch (PQftype(res_, c)) {
      case kInt8:
      case kInt4:
      case kInt2:
      case kBool:
      case kNumeric: return null(c) ? std::string() : std::to_string(i64(c));
      default: return std::string(PQgetvalue(res_, row_, c), PQgetlength(res_, row_, c));
    }
  }
  void reset() override {
    clear();
    for (auto& v : values_) v.reset();
  }

  void forget_prepared() { prepared_ = false; }

 private:
  void slot(int i) {
    if (i < 1 || i > static_cast<int>(values_.size())) {
      throw std::runtime_error("database: no parameter " + std::to_string(i));
    }
  }
  void set(int i, std::string v, Oid kind) {
    slot(i);
    values_[i - 1] = std::move(v);
    kinds_[i - 1] = kind;
  }
  void clear() {
    if (res_) PQclear(res_);
    res_ = nullptr;
    row_ = -1;
  }
  PGresult* run_once();

  PgConn& conn_;
  std::string name_, sql_;
  bool prepared_ = false;
  std::vector<std::optional<std::string>> values_;
  std::vector<Oid> kinds_;  // of the current bindings
  std::vector<Oid> types_;  // as prepared: the kinds of the first bindings
  PGresult* res_ = nullptr;
  int row_ = -1;
};

class PgConn final : public sql::Conn {
 public:
  explicit PgConn(const std::string& url) : c_(PQconnectdb(url.c_str())) {
    if (!c_ || PQstatus(c_) != CONNECTION_OK) {
      std::string msg = c_ ? trimmed(PQerrorMessage(c_)) : "out of memory";
      if (c_) PQfinish(c_);
      throw std::runtime_error("cannot connect to the database " + redacted_database_url(url) +
                               ": " + msg);
    }
    settings();
  }
  ~PgConn() override {
    cache_.clear();
    PQfinish(c_);
  }

  void exec(const std::string& sql) override {
    const bool idle = PQtransactionStatus(c_) == PQTRANS_IDLE;
    PGresult* r = PQexec(c_, sql.c_str());
    if (!ok(r) && idle && revive()) {
      PQclear(r);
      r = PQexec(c_, sql.c_str());
    }
    const bool good = ok(r);
    PQclear(r);
    if (!good) fail("");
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

  // After the server went away (restart, failover, a killed backend), a connection that was not
  // inside a transaction reconnects once; nothing was half done, so the statement can run again.
  bool revive() {
    if (PQstatus(c_) != CONNECTION_BAD) return false;
    PQreset(c_);
    if (PQstatus(c_) != CONNECTION_OK) return false;
    for (auto& [sql, st] : cache_) st->forget_prepared();
    settings();
    return true;
  }

  [[noreturn]] void fail(const std::string& what) {
    std::string msg = trimmed(PQerrorMessage(c_));
    if (PQstatus(c_) == CONNECTION_BAD) msg = "connection to PostgreSQL lost: " + msg;
    throw std::runtime_error("database: " + what + msg);
  }
  static bool ok(PGresult* r) {
    auto st = PQresultStatus(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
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
  void settings() {
    // Notices (e.g. of an empty text-search phrase) are no business of the server's log.
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c_, "SET client_min_messages = warning");
    PQclear(r);
  }

  PGconn* c_;
  std::map<std::string, std::unique_ptr<PgStatement>> cache_;
};

PgStatement::PgStatement(PgConn& conn, std::string name, const std::string& sql)
    : conn_(conn), name_(std::move(name)) {
  int n = 0;
  sql_ = dollar_params(sql, n);
  values_.resize(n);
  kinds_.assign(n, 0);
  types_.assign(n, 0);
}

PGresult* PgStatement::run_once() {
  PGconn* c = conn_.raw();
  const int n = static_cast<int>(values_.size());
  if (!prepared_) {
    types_ = kinds_;
    PGresult* r = PQprepare(c, name_.c_str(), sql_.c_str(), n, types_.data());
    const bool good = PgConn::ok(r);
    PQclear(r);
    if (!good) return nullptr;
    prepared_ = true;
  }
  std::vector<const char*> vals(n);
  std::vector<int> lens(n), fmts(n);
  for (int i = 0; i < n; ++i) {
    if (values_[i]) {
      vals[i] = values_[i]->data();
      lens[i] = static_cast<int>(values_[i]->size());
      fmts[i] = kinds_[i] == kBytea ? 1 : 0;
    }
  }
  return PQexecPrepared(c, name_.c_str(), n, vals.data(), lens.data(), fmts.data(), 1);
}

bool PgStatement::step() {
  if (!res_) {
    const bool idle = PQtransactionStatus(conn_.raw()) == PQTRANS_IDLE;
    res_ = run_once();
    if (!(res_ && PgConn::ok(res_)) && idle && conn_.revive()) {
      clear();
      res_ = run_once();
    }
    if (!(res_ && PgConn::ok(res_))) {
      clear();
      conn_.fail("");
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

std::string redacted_database_url(const std::string& url) {
  std::string out = url;
  // postgres://user:secret@host/... -> postgres://user:***@host/...
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto at = out.find('@', start);
    const auto end = out.find_first_of("/?", start);
    if (at != std::string::npos && (end == std::string::npos || at < end)) {
      const auto colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // ...?password=secret&... -> ...?password=***&...
  for (std::size_t pos = out.find('?'); pos != std::string::npos; pos = out.find('&', pos + 1)) {
    if (out.compare(pos + 1, 9, "password=") == 0) {
      const auto from = pos + 10;
      const auto to = out.find('&', from);
      out.replace(from, (to == std::string::npos ? out.size() : to) - from, "***");
    }
  }
  return out;
}

std::unique_ptr<Storage> open_postgres_storage(const std::string& url, int connections) {
  return open_sql_storage(std::make_unique<PgDatabase>(url, connections));
}

}  // namespace tarnholm::server
