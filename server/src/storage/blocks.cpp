/*
 * Stores which user has blocked which other user, one row per direction. Adding a block checks for
 * an existing row, then the limit, then inserts, all in one transaction; the other calls are
 * single statements.
 */
#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

class SqlBlocks final : public BlockRepo {
 public:
  explicit SqlBlocks(sql::Database& db) : db_(db) {}

  // True means the block stands, including one made earlier, which is why that is checked before
  // the limit. With a limit of 100, the 100th block is stored and the 101st gives false.
  bool block(Id blocker, Id blocked, std::int64_t limit) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    // The key is text such as 'blocks:42', so only calls by the same blocker wait, until the
    // transaction ends.
    if (cn->pg()) {
      // Two blocks by one account on two processes at once must not both pass the count.
      cn->q("SELECT pg_advisory_xact_lock(hashtextextended('blocks:' || ?::text, 0))").bind(1, blocker).run();
    }
    {
      auto s = cn->q("SELECT 1 FROM user_blocks WHERE blocker_id = ? AND blocked_id = ?");
      s.bind(1, blocker).bind(2, blocked);
      if (s.step()) return true;
    }
    {
      auto s = cn->q("SELECT count(*) FROM user_blocks WHERE blocker_id = ?");
      s.bind(1, blocker);
      if (s.step() && s.i64(0) >= limit) return false;
    }
    cn->q("INSERT INTO user_blocks(blocker_id, blocked_id, created_at) VALUES (?, ?, ?)"
          " ON CONFLICT DO NOTHING")
        .bind(1, blocker)
        .bind(2, blocked)
        .bind(3, now_ms())
        .run();
    tx.commit();
    return true;
  }

  bool unblock(Id blocker, Id blocked) override {
    auto cn = db_.lease();
    cn->q("DELETE FROM user_blocks WHERE blocker_id = ? AND blocked_id = ?").bind(1, blocker).bind(2, blocked).run();
    return cn->changes() > 0;
  }

  std::vector<Id> blocked_by(Id blocker) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT blocked_id FROM user_blocks WHERE blocker_id = ? ORDER BY created_at, blocked_id");
    s.bind(1, blocker);
    return ids_of(std::move(s));
  }

  // Symmetric: a block in either direction counts.
  bool between(Id a, Id b) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT 1 FROM user_blocks WHERE (blocker_id = ? AND blocked_id = ?)"
        " OR (blocker_id = ? AND blocked_id = ?) LIMIT 1");
    s.bind(1, a).bind(2, b).bind(3, b).bind(4, a);
    return s.step();
  }

 private:
  sql::Database& db_;
};

}  // namespace

std::unique_ptr<BlockRepo> make_sql_blocks(sql::Database& db) { return std::make_unique<SqlBlocks>(db); }

}  // namespace tarnholm::server
