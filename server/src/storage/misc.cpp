/*
 * Keeps events with their sign-ups, numbered support tickets, and the records of uploaded files in
 * SQL. Each call leases its own connection, and the database reference is the only state. Ticket
 * reads share one column list and one row reader. Opening a ticket is the one operation here that
 * needs a transaction, since it picks a number and then uses it. Claiming and closing are single
 * conditional updates that leave a closed ticket as it is.
 */
#include "storage/repos.hpp"
#include "text_checks.hpp"

namespace tarnholm::server {
namespace {

class SqlMisc final : public MiscRepo {
 public:
  explicit SqlMisc(sql::Database& db) : db_(db) {}

  // ---- events, tickets, conversations
  EventRec create_event(const EventRec& e) override {
    auto cn = db_.lease();
    // The result is the caller's record with only the id replaced; any id passed in is ignored.
    EventRec out = e;
    out.id = returned_id(
        cn->q("INSERT INTO events(server_id, creator_id, title, kind, starts_at, description,"
              " created_at) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id")
            .bind(1, e.server_id)
            .bind(2, e.creator_id)
            .bind(3, e.title)
            .bind(4, e.kind)
            .bind(5, e.starts_at)
            .bind(6, e.description)
            .bind(7, now_ms()));
    return out;
  }

  std::optional<EventRec> event(Id id) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT id, server_id, creator_id, title, kind, starts_at, description FROM events"
        " WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    // Filled by position, so the SELECT list must keep the field order of EventRec.
    return EventRec{s.i64(0), s.i64(1), s.i64(2), s.text(3), s.text(4), s.text(5), s.opt_text(6)};
  }

  std::int64_t event_count_since(Id server, std::int64_t since) override {
    // Start times are kept as the ISO-8601 text the creator sent (any offset), so they are
    // compared here rather than in SQL; one that cannot be read counts, to be safe.
    auto cn = db_.lease();
    auto s = cn->q("SELECT starts_at FROM events WHERE server_id = ?");
    s.bind(1, server);
    std::int64_t n = 0;
    while (s.step()) {
      // Text order would mislead across offsets: 01:00+02:00 is an hour earlier than 00:00Z on the
      // same day, yet sorts after it.
      auto at = iso_time_ms(s.text(0));
      // Adds 1 or 0, and the first test keeps an empty result from being dereferenced. With since
      // = 1000, events at 900, at 1000 and at an unreadable time count as 2.
      n += !at || *at >= since;
    }
    return n;
  }

  // One row per event and user: signing up again overwrites the status and the slot, even with an
  // empty slot. It also renews updated_at, which moves the user to the end of the signups list.
  void sign_up(Id event, Id user, const std::string& status, const Opt& slot) override {
    auto cn = db_.lease();
    cn->q("INSERT INTO event_signups(event_id, user_id, status, role_slot, updated_at)"
          " VALUES (?, ?, ?, ?, ?) ON CONFLICT(event_id, user_id) DO UPDATE SET"
          " status = excluded.status, role_slot = excluded.role_slot,"
          " updated_at = excluded.updated_at")
        .bind(1, event)
        .bind(2, user)
        .bind(3, status)
        .bind(4, slot)
        .bind(5, now_ms())
        .run();
  }

  // The inner join leaves out a sign-up whose user has no row.
  std::vector<SignupRec> signups(Id event) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT u.display_name, e.status, e.role_slot FROM event_signups e"
        " JOIN users u ON u.id = e.user_id WHERE e.event_id = ? ORDER BY e.updated_at, u.id");
    s.bind(1, event);
    std::vector<SignupRec> out;
    while (s.step()) out.push_back({s.text(0), s.text(1), s.opt_text(2)});
    return out;
  }

  // Order must match the indexes in read_ticket. A missing opener name becomes empty text, while
  // the claimer's name stays NULL so that an unclaimed ticket can be told apart.
  static constexpr const char* kTicketCols =
      "SELECT t.id, t.server_id, t.number, t.subject, t.body, t.status, t.opener_id,"
      " COALESCE(o.display_name, ''), c.display_name, t.resolution, t.created_at FROM tickets t"
      " LEFT JOIN users o ON o.id = t.opener_id LEFT JOIN users c ON c.id = t.claimed_by ";
  // Reads the current row without stepping, so the caller must have had a successful step first.
  static TicketRec read_ticket(sql::Stmt& s) {
    TicketRec t;
    t.id = s.i64(0);
    t.server_id = s.i64(1);
    t.number = s.i64(2);
    t.subject = s.text(3);
    t.body = s.text(4);
    t.status = s.text(5);
    t.opener_id = s.i64(6);
    t.opener_name = s.text(7);
    t.claimed_by_name = s.opt_text(8);
    t.resolution = s.opt_text(9);
    t.created_at = s.i64(10);
    return t;
  }

  // Numbers run per server, apart from the id, which is what the other ticket calls take.
  TicketRec create_ticket(Id server, Id opener, const std::string& subject,
                          const std::string& body) override {
    auto cn = db_.lease();
    sql::Tx tx(*cn);
    // Reading the maximum and inserting are two statements. Without the row lock, two transactions
    // could both see 7 as the highest number and both take 8.
    if (cn->pg()) {
      // Processes opening tickets on one server take their numbers one after the other.
      cn->q("SELECT 1 FROM servers WHERE id = ? FOR NO KEY UPDATE").bind(1, server).run();
    }
    std::int64_t number = 1;
    {
      // A server's first ticket gets 1, as COALESCE turns the NULL maximum of no rows into 0.
      auto s = cn->q("SELECT COALESCE(max(number), 0) + 1 FROM tickets WHERE server_id = ?");
      s.bind(1, server);
      if (s.step()) number = s.i64(0);
    }
    Id id = returned_id(
        cn->q("INSERT INTO tickets(server_id, number, subject, body, opener_id, created_at)"
              " VALUES (?, ?, ?, ?, ?, ?) RETURNING id")
            .bind(1, server)
            .bind(2, number)
            .bind(3, subject)
            .bind(4, body)
            .bind(5, opener)
            .bind(6, now_ms()));
    tx.commit();
    // Read back for what the INSERT does not supply, such as the status and the joined names.
    auto s = cn->q(std::string(kTicketCols) + "WHERE t.id = ?");
    s.bind(1, id);
    s.step();
    return read_ticket(s);
  }

  std::optional<TicketRec> ticket(Id id) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kTicketCols) + "WHERE t.id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_ticket(s);
  }

  // An empty opener or before switches its filter off through the IS NULL test; numbered
  // placeholders let one bound value serve both halves. Newest first, before exclusive, closed
  // tickets included.
  std::vector<TicketRec> tickets_page(Id server, std::optional<Id> opener, std::optional<Id> before,
                                      int limit) override {
    auto cn = db_.lease();
    auto s = cn->q(std::string(kTicketCols) +
                   "WHERE t.server_id = ?1 AND (?2 IS NULL OR t.opener_id = ?2) AND (?3 IS NULL OR t.id < ?3)"
                   " ORDER BY t.id DESC LIMIT ?4");
    s.bind(1, server).bind(2, opener).bind(3, before).bind(4, limit);
    std::vector<TicketRec> out;
    while (s.step()) out.push_back(read_ticket(s));
    return out;
  }

  // Claimed tickets count as open; only closed ones are left out.
  std::int64_t open_ticket_count(Id server, std::optional<Id> opener) override {
    auto cn = db_.lease();
    auto s = cn->q("SELECT count(*) FROM tickets WHERE server_id = ?1 AND status != 'closed'"
                   " AND (?2 IS NULL OR opener_id = ?2)");
    s.bind(1, server).bind(2, opener);
    return s.step() ? s.i64(0) : 0;
  }

  // A ticket already claimed can be claimed again, and the newer claimer replaces the former.
  // False means it is closed or does not exist.
  bool claim_ticket(Id id, Id by) override {
    auto cn = db_.lease();
    cn->q("UPDATE tickets SET status = 'claimed', claimed_by = ? WHERE id = ? AND status != 'closed'")
        .bind(1, by)
        .bind(2, id)
        .run();
    return cn->changes() > 0;
  }

  // The closer becomes the claimer only if nobody was: claimed by 4 and closed by 9 stays with 4,
  // unclaimed goes to 9. A second close returns false and keeps the first resolution.
  bool close_ticket(Id id, Id by, const std::string& resolution) override {
    auto cn = db_.lease();
    cn->q("UPDATE tickets SET status = 'closed', resolution = ?,"
          " claimed_by = COALESCE(claimed_by, ?) WHERE id = ? AND status != 'closed'")
        .bind(1, resolution)
        .bind(2, by)
        .bind(3, id)
        .run();
    return cn->changes() > 0;
  }

  // ---- uploads and search
  void record_upload(Id user, const UploadRec& u) override {
    auto cn = db_.lease();
    cn->q("INSERT INTO uploads(stored_name, user_id, original_name, content_type, size,"
          " inline_image, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, u.stored_name)
        .bind(2, user)
        .bind(3, u.original_name)
        .bind(4, u.content_type)
        .bind(5, u.size)
        .bind(6, u.inline_image)
        .bind(7, now_ms())
        .run();
  }

  std::int64_t uploaded_bytes(Id user) override {
    auto cn = db_.lease();
    // The sum over no rows is NULL, so coalesce makes it 0 for a user without uploads.
    auto s = cn->q("SELECT coalesce(sum(size), 0) FROM uploads WHERE user_id = ?");
    s.bind(1, user);
    return s.step() ? s.i64(0) : 0;
  }

  std::optional<UploadRec> upload(const std::string& stored_name) override {
    auto cn = db_.lease();
    auto s = cn->q(
        "SELECT stored_name, original_name, content_type, size, inline_image FROM uploads"
        " WHERE stored_name = ?");
    s.bind(1, stored_name);
    if (!s.step()) return std::nullopt;
    // The record does not carry the uploader, although record_upload stores the user id.
    return UploadRec{s.text(0), s.text(1), s.text(2), s.i64(3), s.i64(4) != 0};
  }

 private:
  sql::Database& db_;
};

}  // namespace

// The caller owns the result and must keep db alive for as long as it is used.
std::unique_ptr<MiscRepo> make_sql_misc(sql::Database& db) { return std::make_unique<SqlMisc>(db); }

}  // namespace tarnholm::server
