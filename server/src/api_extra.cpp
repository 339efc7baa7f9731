// MLS delivery, voice tokens, events, direct conversations, tickets and search.
#include <algorithm>
#include <map>

#include "api_common.hpp"
#include "crypto.hpp"
#include "text_checks.hpp"

namespace tarnholm::server {
namespace {

// Size after decoding. A full request of 100 packages this large is about 2.2 million base64
// characters, well within kMlsBodyLimit.
constexpr std::size_t kMaxKeyPackageBytes = 16 * 1024;
constexpr std::int64_t kKeyPackagePool = 200;
// Also after decoding. One delivery of this size takes 1,398,104 base64 characters, so six would
// come to 8,388,624, just past the 8,388,608 of kMlsBodyLimit: at most five of the largest fit in
// one request.
constexpr std::size_t kMaxMlsMessageBytes = 1 << 20;
// Handed to queue_deliveries next to the byte cap from the config; the std::length_error that call
// may throw becomes the 429 about a full inbox.
constexpr std::int64_t kInboxLimit = 5000;
// One inbox answer holds at most this many deliveries and (past the first) this much data; `more`
// tells the client to ask again.
constexpr int kInboxPage = 500;
// Counted on the raw blobs, so the JSON answer is about a third larger once they are base64.
constexpr std::int64_t kInboxPageBytes = 4 << 20;
// 4,194,304 bytes become 5,592,408 base64 characters, which still fits kMlsBodyLimit. Raising this
// means checking that limit too.
constexpr std::size_t kMaxBackupBytes = 4 << 20;
// MLS blobs (backups, Welcome batches, key package batches) travel as base64 JSON.
constexpr std::uint64_t kMlsBodyLimit = 8u << 20;
// A delivery fetched but never applied (the client died) comes back after this pause, at most
// this many times in all; the client sends no acknowledgement, so nothing better is known.
constexpr std::int64_t kRedeliverAfterMs = 60 * 1000;
constexpr int kMaxDeliveryAttempts = 3;

// Turns one base64 field into bytes or ends the request: 400 for a wrong type, bad base64 or an
// empty result, 413 for too much data. Callers can rely on a non-empty result of at most
// `max_bytes`; `what` names the field in the error text.
std::string decode_b64(const json& v, std::size_t max_bytes, const char* what) {
  if (!v.is_string()) fail(400, std::string(what) + " must be base64 text");
  const auto& s = v.get_ref<const std::string&>();
  // A cheap bound on the text before anything is decoded. The division rounds down and the 8 makes
  // up for that and the padding: for 16384 bytes it allows 5461 * 4 + 8 = 21852 characters, while
  // the real encoding needs 21848. The exact check follows on the decoded size.
  if (s.size() > max_bytes / 3 * 4 + 8) fail(413, std::string(what) + " is too large");
  auto bytes = crypto::base64_decode(s);
  if (!bytes) fail(400, std::string(what) + " must be base64 text");
  if (bytes->empty()) fail(400, std::string(what) + " is empty");
  if (bytes->size() > max_bytes) fail(413, std::string(what) + " is too large");
  return *bytes;
}

// Builds and signs the claims a LiveKit client presents to join `room`. The rights are fixed at
// signing: a permission changed later shows only in the next token, so callers must work out
// `can_publish` and `priority` afresh for each one.
std::string livekit_token(const Config& cfg, Id user, const std::string& name,
                          const std::string& room, bool can_publish, bool priority) {
  // JWT times are whole seconds, while now_ms counts milliseconds.
  auto now = now_ms() / 1000;
  // `sub` is the user id, so display names may repeat or change without mixing up participants.
  // `nbf` lies 10 seconds back to allow for a voice server whose clock runs slightly behind, and
  // `exp` is six hours ahead. `metadata` has to be a string, hence the inner object dumped to
  // text.
  json claims = {{"iss", cfg.livekit_key},
                 {"sub", std::to_string(user)},
                 {"name", name},
                 {"nbf", now - 10},
                 {"iat", now},
                 {"exp", now + 6 * 3600},
                 {"jti", std::to_string(user) + "-" + crypto::random_token(8)},
                 {"metadata", json{{"priority", priority}}.dump()},
                 {"video",
                  {{"room", room},
                   {"roomJoin", true},
                   {"canPublish", can_publish},
                   {"canSubscribe", true},
                   {"canPublishData", true}}}};
  return crypto::jwt_sign(cfg.livekit_secret, claims.dump());
}

// Call before livekit_token, which does not check the key or secret itself. Either one being empty
// makes it a 503.
void require_voice_config(const Config& cfg) {
  if (cfg.livekit_key.empty() || cfg.livekit_secret.empty()) {
    fail(503, "voice is not set up on this server");
  }
}

// The description is wrapped in json on both sides of the choice because the two branches need one
// common type; an absent one is sent as null, so the key is there either way.
json event_json(const EventRec& e) {
  return {{"id", id_json(e.id)},
          {"server_id", id_json(e.server_id)},
          {"title", e.title},
          {"kind", e.kind},
          {"starts_at", e.starts_at},
          {"description", e.description ? json(*e.description) : json(nullptr)}};
}

// Carries the full text of the ticket, so callers must first settle that the reader may see it:
// the create route returns it to the opener, and the list route narrows its rows for members who
// are not staff.
json ticket_json(const TicketRec& t) {
  return {{"id", id_json(t.id)},
          {"server_id", id_json(t.server_id)},
          {"number", t.number},
          {"subject", t.subject},
          {"body", t.body},
          {"status", t.status},
          {"opener_id", id_json(t.opener_id)},
          {"opener_name", t.opener_name},
          {"claimed_by_name", t.claimed_by_name ? json(*t.claimed_by_name) : json(nullptr)},
          {"resolution", t.resolution ? json(*t.resolution) : json(nullptr)},
          {"created_at", iso_time(t.created_at)}};
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Each word of the user's text becomes a quoted FTS5 string, so nothing typed can act as
// query syntax (operators, column filters, NEAR, prefixes).
std::string fts_query(const std::string& text) {
  // Example: the text say "hi" becomes "say" """hi""", since a quote inside a word is doubled.
  // FTS5 joins strings separated by blanks with an implicit AND, so a message has to match both
  // words.
  std::string out;
  std::string word;
  auto flush = [&] {
    // Runs of blanks and a trailing blank reach here with no word collected; without this they
    // would add empty strings to the query.
    if (word.empty()) return;
    std::string quoted = "\"";
    for (char c : word) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    quoted += '"';
    out += (out.empty() ? "" : " ") + quoted;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else {
      word += c;
    }
  }
  // The last word has no blank after it, so it is still waiting in `word`.
  flush();
  return out;
}

// Loads the ticket named by the first path parameter for a staff action, so it only suits routes
// whose first placeholder is the ticket id. It returns the ticket as it was before the action,
// which the claim route compares against.
TicketRec staff_ticket(Api::Call& c) {
  auto t = c.api.db.ticket(c.param_id(0));
  if (!t) fail(404, "ticket not found");
  auto ctx = member_of(c.api, t->server_id, c.me.user, "ticket not found");
  if (!ctx.access.has(perm::MANAGE_MESSAGES)) {
    // The opener already knows the ticket exists and gets an honest 403. Any other member without
    // the permission gets the same 404 as for a missing ticket.
    fail(t->opener_id == c.me.user ? 403 : 404,
         t->opener_id == c.me.user ? "only staff with Manage Messages can do this" : "ticket not found");
  }
  return *t;
}

// Staff follow tickets in the server's log channel: each step is posted there as an embed by
// whoever took it. A log channel that is gone, voice or encrypted gets nothing (the server must
// never put plaintext into an encrypted channel).
void post_ticket_log(Api& api, const TicketRec& t, Id actor, const std::string& title,
                     const std::string& text) {
  auto server = api.db.server(t.server_id);
  if (!server || !server->ticket_log_channel_id) return;
  auto ch = api.db.channel(*server->ticket_log_channel_id);
  // The server comparison also turns away a direct conversation, whose server_id is empty, and a
  // channel that belongs to another server.
  if (!ch || ch->server_id != std::optional<Id>(t.server_id) || ch->kind == "voice" || ch->e2ee) return;
  NewMessage m;
  m.channel_id = ch->id;
  m.author_id = actor;
  // With title "opened", number 12 and subject "Login" the heading reads "🎫 Ticket #12 opened:
  // Login".
  json embed = {{"title", "🎫 Ticket #" + std::to_string(t.number) + " " + title + ": " + t.subject},
                {"description", text},
                {"color", 0xD4A64A},
                {"footer", "Tarnholm Tickets"}};
  m.embeds_json = json::array({embed}).dump();
  // Saved before it is announced: the frame is built from the stored record, so live readers get
  // the same message that the history will return.
  auto saved = api.db.insert_message(m);
  api.notifier.to_channel(ch->id, json{{"op", "message"}, {"message", to_json(saved)}}.dump());
}

}  // namespace

// Registers its routes through `add_row` alone. The handlers run later, once per request, and
// reach the database, config and notifier through the call's own `c.api`.
void add_extra_routes(Api& api, const std::function<void(const std::string&, const std::string&,
                                                        Api::Handler, std::uint64_t)>& add_row) {
  (void)api;
  // Lets a route leave out the body limit, which is then passed on as 0; the MLS uploads give
  // kMlsBodyLimit instead.
  auto add = [&](const std::string& method, const std::string& pattern, Api::Handler h,
                 std::uint64_t body_limit = 0) { add_row(method, pattern, std::move(h), body_limit); };
  // ---- MLS delivery
  add("POST", "/keys/packages", [](Api::Call& c) {
    auto it = c.body().find("packages");
    if (it == c.body().end() || !it->is_array()) fail(400, "packages must be a list of base64 texts");
    if (it->size() > 100) fail(413, "at most 100 key packages at a time");
    std::vector<std::string> packages;
    // Every package is decoded before any is stored, so one bad entry refuses the whole upload and
    // leaves the pool as it was.
    for (const auto& p : *it) packages.push_back(decode_b64(p, kMaxKeyPackageBytes, "a key package"));
    auto stored = c.api.db.add_key_packages(c.me.user, packages, kKeyPackagePool);
    return ok_json({{"stored", stored}});
  }, kMlsBodyLimit);

  add("GET", "/keys/packages/count", [](Api::Call& c) {
    return ok_json({{"count", c.api.db.count_key_packages(c.me.user)}});
  });

  add("POST", "/keys/packages/{}/claim", [](Api::Call& c) {
    Id owner = c.param_id(0);
    // Callers may claim their own packages without sharing a server with anyone. For others, no
    // shared server reads the same as no such user.
    if (owner != c.me.user && c.api.db.mutual_servers(owner, c.me.user) == 0) {
      fail(404, "user not found");
    }
    auto data = c.api.db.claim_key_package(owner);
    // No package to hand out is not an error: `data` is then an empty string. It cannot be
    // mistaken for a package, because decode_b64 refuses empty ones at upload.
    return ok_json({{"data", data ? crypto::base64_encode(*data) : ""}});
  });

  add("POST", "/channels/{}/mls", [](Api::Call& c) {
    auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
    // Must come before the server lookup below, which dereferences server_id.
    if (!ctx.channel.server_id) fail(400, "direct conversations are not encrypted");
    // Deliveries only travel within an encrypted channel, to members who can see it.
    if (!ctx.channel.e2ee) fail(400, "this channel is not end-to-end encrypted");
    auto srv = c.api.db.server(*ctx.channel.server_id);
    if (!srv) fail(404, "channel not found");
    // Remembers the answer per recipient for this request, so 500 deliveries to three members cost
    // three access checks, not 500.
    std::map<Id, bool> can_see;
    auto it = c.body().find("messages");
    if (it == c.body().end() || !it->is_array()) fail(400, "messages must be a list");
    if (it->size() > 500) fail(413, "at most 500 deliveries at a time");
    std::vector<std::tuple<Id, std::string, std::string>> items;
    for (const auto& m : *it) {
      if (!m.is_object()) fail(400, "each delivery needs recipient_id, kind and data");
      auto recipient = opt_id(m, "recipient_id");
      auto kind = opt_string(m, "kind", 16);
      // The contains check is needed for the m["data"] below: on a const json object, operator[]
      // with a missing key is undefined behaviour.
      if (!recipient || !kind || !m.contains("data")) fail(400, "each delivery needs recipient_id, kind and data");
      if (*kind != "welcome" && *kind != "commit") fail(400, "kind must be \"welcome\" or \"commit\"");
      auto seen = can_see.find(*recipient);
      if (seen == can_see.end()) {
        // Being able to see the channel is not assumed from the sender: each distinct recipient
        // must be a member of the server and pass can_view for this channel.
        auto a = access_for(c.api.db, *srv, *recipient);
        seen = can_see.emplace(*recipient, a.member && can_view(c.api.db, a, ctx.channel)).first;
      }
      // One unfit recipient refuses the whole batch. Nothing has been queued at this point, since
      // the items are only collected here and handed over together after the loop.
      if (!seen->second) fail(400, "a recipient cannot see this channel");
      items.emplace_back(*recipient, *kind, decode_b64(m["data"], kMaxMlsMessageBytes, "data"));
    }
    try {
      c.api.db.queue_deliveries(ctx.channel.id, c.me.user, items, kInboxLimit,
                                static_cast<std::int64_t>(c.api.cfg.mls_inbox_bytes));
    } catch (const std::length_error&) {
      fail(429, "a recipient's inbox is full; try again later");
    }
    return no_content();
  }, kMlsBodyLimit);

  add("GET", "/mls/inbox", [](Api::Call& c) {
    json out = json::array();
    auto page = c.api.db.take_inbox(c.me.user, kInboxPage, kInboxPageBytes, kRedeliverAfterMs, kMaxDeliveryAttempts);
    // A full page counts as more to come even if it happened to empty the inbox; the client then
    // just makes one extra request that brings nothing.
    bool more = page.size() == static_cast<std::size_t>(kInboxPage);
    std::int64_t bytes = 0;
    for (const auto& d : page) bytes += static_cast<std::int64_t>(d.data.size());
    more = more || bytes >= kInboxPageBytes;
    for (const auto& d : page) {
      out.push_back({{"id", id_json(d.id)},
                     {"kind", d.kind},
                     {"channel_id", id_json(d.channel_id)},
                     {"sender_id", id_json(d.sender_id)},
                     {"data", crypto::base64_encode(d.data)},
                     {"created_at", iso_time(d.created_at)}});
    }
    return ok_json({{"messages", out}, {"more", more}});
  });

  add("POST", "/mls/backup", [](Api::Call& c) {
    auto it = c.body().find("data");
    if (it == c.body().end()) fail(400, "data is required");
    // An empty `data` is refused by decode_b64, so a client cannot replace its backup with nothing
    // by accident.
    c.api.db.store_backup(c.me.user, decode_b64(*it, kMaxBackupBytes, "data"));
    return no_content();
  }, kMlsBodyLimit);

  add("GET", "/mls/backup", [](Api::Call& c) {
    auto data = c.api.db.backup(c.me.user);
    if (!data) fail(404, "no backup stored");
    return ok_json({{"data", crypto::base64_encode(*data)}});
  });

  // ---- voice
  add("POST", "/channels/{}/voice-token", [](Api::Call& c) {
    auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
    // `access` is empty for a direct conversation, and it is dereferenced below, so this check has
    // to stay ahead of that.
    if (ctx.channel.kind != "voice" || !ctx.access) fail(400, "that is not a voice channel");
    require_voice_config(c.api.cfg);
    auto u = c.api.db.user_by_id(c.me.user);
    if (!u) fail(401, "session expired; sign in again");
    // Speaking follows the Send Messages bit worked out for this channel, while priority is read
    // from the member's standing in the server. A member without the bit still gets a token, but
    // one that can only listen.
    auto bits = channel_perms(c.api.db, *ctx.access, ctx.channel);
    bool can_publish = (bits & perm::SEND_MESSAGES) != 0;
    bool priority = ctx.access->has(perm::PRIORITY_SPEAKER);
    return ok_json({{"token", livekit_token(c.api.cfg, u->id, u->display_name,
                                            std::to_string(ctx.channel.id), can_publish, priority)},
                    {"can_publish", can_publish},
                    {"room", std::to_string(ctx.channel.id)}});
  });

  add("POST", "/servers/{}/priority-token", [](Api::Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::PRIORITY_SPEAKER, "Priority Speaker");
    require_voice_config(c.api.cfg);
    auto u = c.api.db.user_by_id(c.me.user);
    if (!u) fail(401, "session expired; sign in again");
    // Voice channels use the bare channel id as their room, so the prefix keeps the two apart:
    // channel 7 is room "7", server 7 has room "priority-7".
    std::string room = "priority-" + std::to_string(ctx.server.id);
    // Both flags are simply true because the Priority Speaker permission was required above.
    return ok_json({{"token", livekit_token(c.api.cfg, u->id, u->display_name, room, true, true)},
                    {"room", room}});
  });

  // ---- events
  add("POST", "/servers/{}/events", [](Api::Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    require(ctx.access, perm::MANAGE_EVENTS, "Manage Events");
    const auto& b = c.body();
    // With a limit of 50, the fiftieth event is accepted and the next one refused.
    if (c.api.db.event_count(ctx.server.id) >= c.api.cfg.max_events) {
      fail(400, "this server already has " + std::to_string(c.api.cfg.max_events) + " events, its limit");
    }
    EventRec e;
    e.server_id = ctx.server.id;
    e.creator_id = c.me.user;
    e.title = need_string(b, "title", 1, 120);
    e.kind = need_string(b, "kind", 1, 32);
    e.starts_at = need_string(b, "starts_at", 10, 40);
    if (!is_iso_time(e.starts_at)) fail(400, "starts_at must be an ISO-8601 time");
    // A description made only of blanks is left unset, so it reads back as null rather than as an
    // empty text.
    if (auto d = opt_string(b, "description", 2000)) {
      auto t = trim(*d);
      if (!t.empty()) e.description = t;
    }
    return ok_json(event_json(c.api.db.create_event(e)), 201);
  });

  add("POST", "/events/{}/signup", [](Api::Call& c) {
    auto e = c.api.db.event(c.param_id(0));
    if (!e) fail(404, "event not found");
    // Called only for its refusal; the result is not needed. Passing "event not found" makes an
    // event of a foreign server look like a missing one.
    member_of(c.api, e->server_id, c.me.user, "event not found");
    const auto& b = c.body();
    // A missing status becomes empty text and is refused with the same 400 as an unknown one.
    auto status = opt_string(b, "status", 8).value_or("");
    if (status != "yes" && status != "maybe" && status != "no") {
      fail(400, "status must be \"yes\", \"maybe\" or \"no\"");
    }
    // Absent or null is allowed and means no slot was chosen; only a given value is held to the
    // three names.
    auto slot = opt_string(b, "role_slot", 8);
    if (slot && *slot != "tank" && *slot != "healer" && *slot != "dps") {
      fail(400, "role_slot must be \"tank\", \"healer\", \"dps\" or null");
    }
    c.api.db.sign_up(e->id, c.me.user, status, slot);
    // Sign-up cards live in the server's text channels: whoever reads one of them re-reads the
    // list. Only the event id travels; the list itself is read with the member check above.
    auto frame = json{{"op", "event_signup"}, {"event_id", id_json(e->id)}}.dump();
    for (const auto& ch : c.api.db.channels(e->server_id)) {
      if (ch.kind != "voice") c.api.notifier.to_channel(ch.id, frame);
    }
    return no_content();
  });

  add("GET", "/events/{}/signups", [](Api::Call& c) {
    auto e = c.api.db.event(c.param_id(0));
    if (!e) fail(404, "event not found");
    member_of(c.api, e->server_id, c.me.user, "event not found");
    json out = json::array();
    for (const auto& s : c.api.db.signups(e->id)) {
      out.push_back({{"display_name", s.display_name},
                     {"status", s.status},
                     {"role_slot", s.role_slot ? json(*s.role_slot) : json(nullptr)}});
    }
    return ok_json(out);
  });

  // ---- direct conversations
  auto conversation_json = [](Api& api, Id channel, Id other) {
    auto u = api.db.user_by_id(other);
    return json{{"channel_id", id_json(channel)},
                {"user_id", id_json(other)},
                {"display_name", u ? u->display_name : ""},
                {"avatar_url", u && u->avatar_url ? json(*u->avatar_url) : json(nullptr)}};
  };

  add("GET", "/dms", [conversation_json](Api::Call& c) {
    json out = json::array();
    for (auto [channel, other] : c.api.db.conversations_of(c.me.user)) {
      out.push_back(conversation_json(c.api, channel, other));
    }
    return ok_json(out);
  });

  add("POST", "/dms", [conversation_json](Api::Call& c) {
    auto other = opt_id(c.body(), "user_id");
    if (!other) fail(400, "user_id is required");
    if (*other == c.me.user) fail(400, "you cannot message yourself");
    if (!c.api.db.user_by_id(*other)) fail(404, "user not found");
    if (c.api.db.mutual_servers(c.me.user, *other) == 0) {
      fail(403, "you can only message people who share a server with you");
    }
    // Comes after all the checks, so a refused request opens no conversation.
    Id channel = c.api.db.open_conversation(c.me.user, *other);
    return ok_json(conversation_json(c.api, channel, *other));
  });

  // ---- tickets
  add("POST", "/servers/{}/tickets", [](Api::Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    const auto& b = c.body();
    auto subject = need_string(b, "subject", 1, 200);
    auto body = need_string(b, "body", 1, 4000);
    // The member's own limit is tested before the server's, so someone over both is told about the
    // one they can do something about. Both tests refuse at the limit: with 3 allowed, the fourth
    // ticket fails.
    if (c.api.db.open_ticket_count(ctx.server.id, c.me.user) >= c.api.cfg.max_open_tickets_per_member) {
      fail(429, "you already have " + std::to_string(c.api.cfg.max_open_tickets_per_member) +
                    " open tickets here, the limit; wait for staff to close some");
    }
    // No user given: this counts the open tickets of the whole server.
    if (c.api.db.open_ticket_count(ctx.server.id, std::nullopt) >= c.api.cfg.max_open_tickets) {
      fail(429, "this server already has " + std::to_string(c.api.cfg.max_open_tickets) +
                    " open tickets, its limit; try again once staff have closed some");
    }
    auto t = c.api.db.create_ticket(ctx.server.id, c.me.user, subject, body);
    post_ticket_log(c.api, t, c.me.user, "opened", "From " + t.opener_name + "\n\n" + t.body);
    return ok_json(ticket_json(t), 201);
  });

  // Newest first, a page at a time: `before` names the last ticket of the previous page.
  add("GET", "/servers/{}/tickets", [](Api::Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    std::optional<Id> only;
    // Left empty for staff, who see the tickets of all members; anyone else is narrowed to the
    // ones they opened.
    if (!ctx.access.has(perm::MANAGE_MESSAGES)) only = c.me.user;
    int limit = limit_param(c.req, 50, 100);
    auto before = query_id(c.req, "before");
    json out = json::array();
    for (const auto& t : c.api.db.tickets_page(ctx.server.id, only, before, limit)) out.push_back(ticket_json(t));
    return ok_json(out);
  });

  add("POST", "/tickets/{}/claim", [](Api::Call& c) {
    auto t = staff_ticket(c);
    if (!c.api.db.claim_ticket(t.id, c.me.user)) fail(409, "this ticket is closed");
    // `t` was read before the claim and `now` after it. If the claimer's name is unchanged, as
    // when the same person claims twice, nothing is posted to the log.
    if (auto now = c.api.db.ticket(t.id); now && now->claimed_by_name != t.claimed_by_name) {
      post_ticket_log(c.api, *now, c.me.user, "claimed", "Claimed by " + now->claimed_by_name.value_or("?"));
    }
    return no_content();
  });

  add("POST", "/tickets/{}/close", [](Api::Call& c) {
    auto t = staff_ticket(c);
    auto resolution = trim(opt_string(c.body(), "resolution", 4000).value_or(""));
    // Both the log entry and the direct message depend on this succeeding, so closing a closed
    // ticket does not announce it again.
    if (!c.api.db.close_ticket(t.id, c.me.user, resolution)) fail(409, "this ticket is closed already");
    if (auto now = c.api.db.ticket(t.id)) {
      auto me = c.api.db.user_by_id(c.me.user);
      std::string by = "Closed by " + (me ? me->display_name : std::string("?"));
      post_ticket_log(c.api, *now, c.me.user, "closed",
                      resolution.empty() ? by : by + "\n\nResolution: " + resolution);
      // The member hears the fix from the staffer who closed it, in their direct conversation.
      if (!resolution.empty() && now->opener_id != c.me.user) {
        NewMessage m;
        m.channel_id = c.api.db.open_conversation(c.me.user, now->opener_id);
        m.author_id = c.me.user;
        m.body = "Ticket #" + std::to_string(now->number) + " (" + now->subject + ") is closed. Resolution: " + resolution;
        auto saved = c.api.db.insert_message(m);
        // Sent to the members of the conversation by user, so the staffer's own clients receive
        // the new message as well as the opener's.
        c.api.notifier.to_users(c.api.db.conversation_members(m.channel_id),
                                json{{"op", "message"}, {"message", to_json(saved)}}.dump());
      }
    }
    return no_content();
  });

  // ---- search
  add("GET", "/servers/{}/search", [](Api::Call& c) {
    auto ctx = member_of(c.api, c.param_id(0), c.me.user);
    auto it = c.req.query.find("q");
    std::string q = it == c.req.query.end() ? "" : trim(it->second);
    // A missing or blank `q` is an empty result, not an error. It also means fts_query below gets
    // at least one word.
    if (q.empty()) return ok_json(json::array());
    if (utf8_length(q) > 200) fail(400, "the search text is too long");
    if (!valid_utf8(q) || has_control_chars(q)) fail(400, "the search text is not valid text");
    std::vector<Id> channels;
    for (const auto& ch : c.api.db.channels(ctx.server.id)) {
      // This list is the whole access check of the search: the query takes only channel ids, not
      // the user, so a channel added here without can_view would show its messages to members who
      // cannot open it.
      if (!ch.e2ee && ch.kind != "voice" && can_view(c.api.db, ctx.access, ch)) channels.push_back(ch.id);
    }
    json out = json::array();
    if (channels.empty()) return ok_json(out);
    // At most 50 hits and no paging; a narrower text is the way to reach others.
    for (const auto& h : c.api.db.search(channels, fts_query(q), 50)) {
      out.push_back({{"id", id_json(h.id)},
                     {"channel_id", id_json(h.channel_id)},
                     {"channel_name", h.channel_name},
                     {"author_name", h.author_name},
                     {"body", h.body},
                     {"created_at", iso_time(h.created_at)}});
    }
    return ok_json(out);
  });
}

}  // namespace tarnholm::server
