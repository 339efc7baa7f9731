#include "mls_framing.hpp"
#include "storage/repos.hpp"

namespace tarnholm::server {
namespace {

class SqlMls final : public MlsRepo {
 public:
  explicit SqlMls(sql::Database& db) : db_(db) {}

  // ---- MLS delivery
  std::int64_t add_key_packages(Id user, const std::vector<std::string>& packages,
                                std::int64_t pool_limit) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    if (cn->pg()) {
      // Uploads of one user from several processes count against one pool.
      cn->q("SELECT 1 FROM users WHERE id = ? FOR NO KEY UPDATE").bind(1, user).run();
    }
    std::int64_t have = 0;
    {
      auto s = cn->q("SELECT count(*) FROM key_packages WHERE user_id = ?");
      s.bind(1, user);
      if (s.step()) have = s.i64(0);
    }
    std::int64_t stored = 0;
    for (const auto& p : packages) {
      if (have + stored >= pool_limit) break;
      cn->q("INSERT INTO key_packages(user_id, data, created_at) VALUES (?, ?, ?)")
          .bind(1, user)
          .bind_blob(2, p)
          .bind(3, now_ms())
          .run();
      ++stored;
    }
    tx.commit();
    return stored;
  }

  std::int64_t count_key_packages(Id user) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT count(*) FROM key_packages WHERE user_id = ?");
    s.bind(1, user);
    return s.step() ? s.i64(0) : 0;
  }

  std::optional<std::string> claim_key_package(Id owner) override {
    auto cn = db_.lease();
    // Deleting the row in the same statement that reads it hands each package out once; on
    // PostgreSQL a package another process is claiming is skipped rather than waited for.
    auto s = cn->q(std::string("DELETE FROM key_packages WHERE id = (SELECT id FROM key_packages"
                               " WHERE user_id = ? ORDER BY id LIMIT 1") +
                   cn->pick("", " FOR UPDATE SKIP LOCKED") + ") RETURNING data");
    s.bind(1, owner);
    std::optional<std::string> out;
    if (s.step()) out = s.text(0);
    while (s.step()) {
    }
    return out;
  }

  std::vector<std::size_t> queue_deliveries(Id channel, Id sender,
                                            const std::vector<std::tuple<Id, std::string, std::string>>& items,
                                            const InboxBudget& budget) override {
    // The channel group's sequence of epochs is checked and moved in the same transaction as the
    // deliveries are queued: a commit for any epoch but the current one throws EpochConflict and
    // queues nothing (the first commit seen sets the sequence); Welcomes alone reset it.
    auto order = mls_framing::commit_order(std::to_string(channel), items);
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    auto now = now_ms();
    if (order.commit_epoch) {
      // One statement checks and advances: the first commit sets the sequence, a commit for the
      // current epoch moves it on, and anything else changes no row. On PostgreSQL a racing
      // commit waits for the row and is then judged against the epoch the winner left.
      auto epoch = static_cast<std::int64_t>(*order.commit_epoch);
      auto s = cn->q("INSERT INTO mls_group_epochs(channel_id, epoch) VALUES (?, ?)"
                     " ON CONFLICT(channel_id) DO UPDATE SET epoch = excluded.epoch"
                     " WHERE mls_group_epochs.epoch = ? RETURNING epoch");
      s.bind(1, channel).bind(2, epoch + 1).bind(3, epoch);
      bool advanced = s.step();
      while (s.step()) {
      }
      if (!advanced) {
        auto cur = cn->q("SELECT epoch FROM mls_group_epochs WHERE channel_id = ?");
        cur.bind(1, channel);
        std::int64_t current = cur.step() ? cur.i64(0) : 0;
        throw mls_framing::EpochConflict(static_cast<std::uint64_t>(current));
      }
    } else if (order.refounded) {
      cn->q("DELETE FROM mls_group_epochs WHERE channel_id = ?").bind(1, channel).run();
    }
    std::int64_t sender_total = 0;
    {
      auto t = cn->q("SELECT count(*) FROM mls_deliveries WHERE sender_id = ?");
      t.bind(1, sender);
      if (t.step()) sender_total = t.i64(0);
    }
    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& [recipient, kind, data] = items[i];
      const auto size = static_cast<std::int64_t>(data.size());
      std::int64_t count = 0, bytes = 0, mine = 0, mine_bytes = 0;
      {
        auto c = cn->q(
            "SELECT count(*), coalesce(sum(length(data)), 0),"
            " coalesce(sum(CASE WHEN sender_id = ? THEN 1 ELSE 0 END), 0),"
            " coalesce(sum(CASE WHEN sender_id = ? THEN length(data) ELSE 0 END), 0)"
            " FROM mls_deliveries WHERE recipient_id = ?");
        c.bind(1, sender).bind(2, sender).bind(3, recipient);
        if (c.step()) count = c.i64(0), bytes = c.i64(1), mine = c.i64(2), mine_bytes = c.i64(3);
        while (c.step()) {
        }
      }
      if (count >= budget.recipient_count || bytes + size > budget.recipient_bytes ||
          mine >= budget.sender_share_count || mine_bytes + size > budget.sender_share_bytes ||
          sender_total >= budget.sender_total_count) {
        refused.push_back(i);
        continue;
      }
      ++sender_total;
      cn->q("INSERT INTO mls_deliveries(recipient_id, channel_id, sender_id, kind, data,"
            " created_at) VALUES (?, ?, ?, ?, ?, ?)")
          .bind(1, recipient)
          .bind(2, channel)
          .bind(3, sender)
          .bind(4, kind)
          .bind_blob(5, data)
          .bind(6, now)
          .run();
    }
    // Nothing taken: the transaction rolls back, so a commit in the batch does not move the epoch.
    if (refused.size() == items.size()) throw std::length_error("every recipient's inbox is full");
    tx.commit();
    return refused;
  }

  std::vector<DeliveryRec> take_inbox(Id user, int limit, std::int64_t max_bytes,
                                      std::int64_t redeliver_after_ms, int max_attempts,
                                      bool& more) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    auto now = now_ms();
    // Deliveries handed out too often are dropped; the rest come back after a pause, so a
    // client that died before applying a Welcome still gets it.
    cn->q("DELETE FROM mls_deliveries WHERE recipient_id = ? AND attempts >= ?")
        .bind(1, user)
        .bind(2, max_attempts)
        .run();
    std::vector<DeliveryRec> out;
    {
      auto s = cn->q(
          "SELECT id, channel_id, sender_id, kind, data, created_at FROM mls_deliveries"
          " WHERE recipient_id = ? AND (attempts = 0 OR last_sent_at <= ?) ORDER BY id LIMIT ?" +
          std::string(cn->pick("", " FOR UPDATE SKIP LOCKED")));
      s.bind(1, user).bind(2, now - redeliver_after_ms).bind(3, limit + 1);
      std::int64_t bytes = 0;
      more = false;
      while (s.step()) {
        DeliveryRec d{s.i64(0), s.i64(1), s.i64(2), s.text(3), s.text(4), s.i64(5)};
        // One that would pass the budget waits for the next page, unless it is the first.
        if (static_cast<int>(out.size()) == limit ||
            (!out.empty() && bytes + static_cast<std::int64_t>(d.data.size()) > max_bytes)) {
          more = true;
          break;
        }
        bytes += static_cast<std::int64_t>(d.data.size());
        out.push_back(std::move(d));
      }
    }
    for (auto& d : out) {
      cn->q("UPDATE mls_deliveries SET attempts = attempts + 1, last_sent_at = ? WHERE id = ?")
          .bind(1, now)
          .bind(2, d.id)
          .run();
    }
    tx.commit();
    return out;
  }

  void store_backup(Id user, const std::string& data) override {
    auto cn = db_.lease();
    cn->q("INSERT INTO mls_backups(user_id, data, updated_at) VALUES (?, ?, ?)"
          " ON CONFLICT(user_id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at")
        .bind(1, user)
        .bind_blob(2, data)
        .bind(3, now_ms())
        .run();
  }

  std::optional<std::string> backup(Id user) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT data FROM mls_backups WHERE user_id = ?");
    s.bind(1, user);
    if (!s.step()) return std::nullopt;
    return s.text(0);
  }

 private:
  sql::Database& db_;
};

}  // namespace

std::unique_ptr<MlsRepo> make_sql_mls(sql::Database& db) { return std::make_unique<SqlMls>(db); }

}  // namespace tarnholm::server
