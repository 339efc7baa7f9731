/*
 * Takes a transport-free request to its handler and supplies the helpers handlers share. The
 * constructor flattens the route tables into routes_; handle() matches method and path there,
 * authenticates unless the row is open, runs the handler with a Call, and turns the exceptions it
 * knows into JSON errors. Handlers can therefore stop anywhere through fail(), and the helpers
 * check input or rights that way instead of returning codes. Throttle and WindowLimit keep per-key
 * counters in memory behind their own mutexes, so the counts start afresh with each instance.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>

#include "api_common.hpp"
#include "image_address.hpp"
#include "client_json.hpp"
#include "crypto.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {

std::shared_ptr<const std::filesystem::path> temporary_file(std::filesystem::path path) {
  // The deleter removes the file before freeing the path. It uses the error_code overload because
  // an exception must not leave a deleter, so a file that is already gone is no problem.
  return std::shared_ptr<const std::filesystem::path>(new std::filesystem::path(std::move(path)),
                                                      [](const std::filesystem::path* p) {
                                                        std::error_code ignored;
                                                        std::filesystem::remove(*p, ignored);
                                                        delete p;
                                                      });
}

ApiResponse api_error(int status, const std::string& message) {
  ApiResponse r;
  r.status = status;
  r.body = json{{"error", message}}.dump();
  return r;
}

ApiResponse ok_json(const json& j, int status) {
  ApiResponse r;
  r.status = status;
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw and lose the whole response.
  r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

ApiResponse no_content() {
  ApiResponse r;
  r.status = 204;
  // ApiResponse starts out as application/json, which would be wrong for an answer without a body.
  r.content_type.clear();
  return r;
}

// ---- throttle
int Throttle::wait_seconds(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  auto now = now_ms();
  if (it->second.locked_until <= now) return 0;
  // Rounded up, so a lock with 1 ms left reports 1 second rather than 0, which would mean the key
  // may try now.
  return static_cast<int>((it->second.locked_until - now + 999) / 1000);
}

void Throttle::failed(const std::string& key) {
  std::lock_guard lock(mu_);
  auto now = now_ms();
  // Old keys are swept only once the map passes 100000 entries, which keeps the usual call cheap
  // and stops forgotten keys from piling up.
  if (entries_.size() > 100000) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = (now - it->second.last > 3600 * 1000) ? entries_.erase(it) : std::next(it);
    }
  }
  // A new key gets an Entry with last = 0, which the next line treats as long quiet and resets
  // harmlessly.
  auto& e = entries_[key];
  if (now - e.last > 3600 * 1000) e = Entry{};  // an hour of quiet forgives
  e.last = now;
  // With 5 free failures the sixth locks for 2 seconds, the seventh for 4, and so on up to
  // max_lock_: at 900 the fifteenth would give 1024 and is cut to 900. Capping the exponent at 20
  // keeps the shift in range however many failures follow.
  if (++e.failures > free_) {
    int over = std::min(e.failures - free_, 20);
    std::int64_t secs = std::min<std::int64_t>(std::int64_t(1) << over, max_lock_);
    e.locked_until = now + secs * 1000;
  }
}

bool Throttle::has_failed(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Checks the age itself, because an expired entry stays in the map until failed() resets or
  // sweeps it.
  return it != entries_.end() && it->second.failures > 0 && now_ms() - it->second.last <= 3600 * 1000;
}

void Throttle::succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  // Drops the whole history, so the next failure starts again with the full free allowance.
  entries_.erase(key);
}

int WindowLimit::wait_seconds(const std::string& key) {
  std::lock_guard lock(mu_);
  if (limit_ <= 0) return 0;
  auto it = entries_.find(key);
  auto now = now_ms();
  // Only looks, without reserving a place; a caller that must not overshoot the limit uses take()
  // instead.
  if (it == entries_.end() || now - it->second.start >= window_ms_ || it->second.count < limit_) return 0;
  return static_cast<int>((it->second.start + window_ms_ - now + 999) / 1000);
}

// Expects mu_ to be held by the caller: std::mutex is not recursive, so locking again here would
// deadlock.
void WindowLimit::prune(std::int64_t now) {
  if (entries_.size() > 100000) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.start >= window_ms_ ? entries_.erase(it) : std::next(it);
    }
  }
}

void WindowLimit::record(const std::string& key) {
  std::lock_guard lock(mu_);
  auto now = now_ms();
  prune(now);
  auto& e = entries_[key];
  // The window is fixed and starts with the key's first event, not sliding. A fresh Entry has
  // start 0, so it also lands here and begins its window now.
  if (now - e.start >= window_ms_) e = Entry{now, 0};
  ++e.count;
}

int WindowLimit::take(const std::string& key) { return take(key, limit_); }

int WindowLimit::take(const std::string& key, int limit) {
  std::lock_guard lock(mu_);
  auto now = now_ms();
  prune(now);
  auto& e = entries_[key];
  if (now - e.start >= window_ms_) e = Entry{now, 0};
  // Refusal comes before counting, so repeated tries while full do not lengthen the wait. With
  // limit 30 and a 60-second window, the 31st take at second 20 returns 40. A limit of 0 skips the
  // test but still counts.
  if (limit > 0 && e.count >= limit) return static_cast<int>((e.start + window_ms_ - now + 999) / 1000);
  ++e.count;
  return 0;
}

void WindowLimit::give_back(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The window's start stays as it was; only the place is freed. The count never drops below zero.
  if (it != entries_.end() && it->second.count > 0) --it->second.count;
}

// ---- body helpers
Id Api::Call::param_id(std::size_t i) const {
  const auto& p = params.at(i);
  // Eighteen digits stay below the largest 64-bit value, about 9.2e18, so stoll cannot overflow.
  // Signs and letters are refused too, with 404 because no such id can exist.
  if (p.empty() || p.size() > 18 || !std::all_of(p.begin(), p.end(), ::isdigit)) {
    fail(404, "not found");
  }
  return std::stoll(p);
}

// Parses on first use and keeps the result in the Call, so handlers may ask repeatedly; the
// reference is good as long as the Call. An empty body reads as {}, which lets routes with only
// optional fields be called without one.
const json& Api::Call::body() {
  if (!parsed) {
    if (req.body.empty()) {
      parsed = json::object();
    } else {
      // Checked on the raw text before parsing, so that extreme nesting is turned away before a
      // parser has to build it.
      if (!json_depth_within(req.body, kMaxJsonDepth)) {
        fail(400, "the request body nests too deeply (at most " + std::to_string(kMaxJsonDepth) +
                      " levels)");
      }
      auto value = parse_client_json(req.body);
      if (!value) fail(400, "the request body is not valid JSON");
      parsed = std::move(*value);
      if (!parsed->is_object()) fail(400, "the request body must be a JSON object");
    }
  }
  return *parsed;
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // n is the number of continuation bytes the lead byte announces, with 9 marking a byte that
    // cannot lead. For C3 A9, C3 >> 5 is 6, so n is 1 and A9 must match 10xxxxxx.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // A sequence cut off by the end of the string fails here, before the loop below would read
    // past it: a lone C3 gives 0 + 1 >= 1.
    if (n == 9 || i + n >= s.size() + (n == 0 ? 1 : 0)) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

std::size_t utf8_length(const std::string& s) {
  std::size_t n = 0;
  // Counts every byte except continuation bytes, so C3 A9 adds one character, not two.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Opt opt_string(const json& body, const char* key, std::size_t max_len) {
  auto it = body.find(key);
  // A missing key and an explicit null are treated alike, here and in the other opt_ helpers.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(400, std::string(key) + " must be text");
  std::string v = it->get<std::string>();
  if (utf8_length(v) > max_len) {
    fail(400, std::string(key) + " is too long (at most " + std::to_string(max_len) + " characters)");
  }
  return v;
}

std::string need_string(const json& body, const char* key, std::size_t min_len,
                        std::size_t max_len) {
  auto v = opt_string(body, key, max_len);
  if (!v) fail(400, std::string(key) + " is required");
  // Names are kept without surrounding blanks.
  std::string t = trim(*v);
  // The minimum applies after trimming, the maximum before it in opt_string(), so surrounding
  // blanks count towards the maximum only. Text made of blanks alone is refused as missing when
  // min_len is 1.
  if (utf8_length(t) < min_len) {
    fail(400, min_len <= 1 ? std::string(key) + " is required"
                           : std::string(key) + " must be at least " + std::to_string(min_len) +
                                 " characters");
  }
  return t;
}

std::optional<std::int64_t> opt_int(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // A number held as floating point, such as 1.5, is refused rather than rounded.
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    fail(400, std::string(key) + " must be a whole number");
  }
  return it->get<std::int64_t>();
}

std::optional<bool> opt_bool(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) fail(400, std::string(key) + " must be true or false");
  return it->get<bool>();
}

std::optional<Id> opt_id(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<Id>();
  // Ids leave this API as strings through id_json(), so strings are accepted back beside plain
  // integers, under the same 18-digit bound as param_id().
  if (it->is_string()) {
    auto s = it->get<std::string>();
    if (!s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), ::isdigit)) {
      return std::stoll(s);
    }
  }
  fail(400, std::string(key) + " is not a valid id");
}

int limit_param(const ApiRequest& req, int fallback, int max) {
  auto it = req.query.find("limit");
  if (it == req.query.end() || it->second.empty()) return fallback;
  const auto& v = it->second;
  // Six digits at most keep stoi within an int.
  if (v.size() > 6 || !std::all_of(v.begin(), v.end(), ::isdigit)) fail(400, "limit must be a number");
  int n = std::stoi(v);
  if (n < 1) fail(400, "limit must be at least 1");
  // Too large a limit is lowered, not refused: 500 with a max of 100 gives 100, while 0 is an
  // error.
  return std::min(n, max);
}

std::optional<Id> query_id(const ApiRequest& req, const char* key) {
  auto it = req.query.find(key);
  if (it == req.query.end() || it->second.empty()) return std::nullopt;
  // Wrapped in a small object so that opt_id() applies its digit check and error text to query
  // values as well.
  return opt_id(json{{key, it->second}}, key);
}

Opt opt_url(const json& body, const char* key) {
  auto v = opt_string(body, key, 2048);
  // Empty text skips the address check and is returned as it is, so callers can tell it from an
  // absent field.
  if (!v || v->empty()) return v;
  if (!own_upload_address(*v)) fail(400, std::string(key) + " must be a picture uploaded to this server");
  return v;
}

// ---- records
json id_json(Id id) { return std::to_string(id); }
json opt_id_json(const std::optional<Id>& id) { return id ? id_json(*id) : json(nullptr); }
json ids_json(const std::vector<Id>& ids) {
  json a = json::array();
  for (Id i : ids) a.push_back(id_json(i));
  return a;
}
static json opt(const Opt& v) { return v ? json(*v) : json(nullptr); }

json to_json(const User& u) {
  return {{"id", id_json(u.id)},
          {"username", u.username},
          {"display_name", u.display_name},
          {"avatar_url", opt(shown_image(u.avatar_url))},
          {"card_banner_url", opt(shown_image(u.card_banner_url))},
          {"preferred_language", opt(u.preferred_language)},
          {"totp_enabled", u.totp_enabled},
          {"deleted", u.deleted}};
}

json to_json(const ServerRec& s) {
  return {{"id", id_json(s.id)},
          {"name", s.name},
          {"owner_id", id_json(s.owner_id)},
          {"icon_url", opt(shown_image(s.icon_url))},
          {"banner_url", opt(shown_image(s.banner_url))},
          {"chat_bg_url", opt(shown_image(s.chat_bg_url))},
          {"ticket_log_channel_id", opt_id_json(s.ticket_log_channel_id)}};
}

json to_json(const ChannelRec& c) {
  return {{"id", id_json(c.id)},
          {"server_id", opt_id_json(c.server_id)},
          {"name", c.name},
          {"kind", c.kind},
          {"announcement", c.announcement},
          {"e2ee", c.e2ee},
          {"priority", c.priority},
          {"position", c.position},
          {"category_id", opt_id_json(c.category_id)},
          {"role_ids", ids_json(c.role_ids)},
          {"topic", c.topic ? json(*c.topic) : json(nullptr)},
          {"slowmode_seconds", c.slowmode_seconds}};
}

json to_json(const CategoryRec& c) {
  return {{"id", id_json(c.id)},
          {"name", c.name},
          {"position", c.position},
          {"role_ids", ids_json(c.role_ids)}};
}

json to_json(const RoleRec& r) {
  return {{"id", id_json(r.id)},
          {"name", r.name},
          {"permissions", r.permissions},
          {"color", r.color ? json(*r.color) : json(nullptr)},
          {"hoist", r.hoist},
          {"position", r.position},
          {"is_everyone", r.is_everyone}};
}

json to_json(const OverrideRec& o) {
  return {{"target_type", o.target_type},
          {"target_id", id_json(o.target_id)},
          {"allow", o.allow},
          {"deny", o.deny}};
}

json to_json(const MessageRec& m) {
  json reactions = json::array();
  for (const auto& r : m.reactions) {
    reactions.push_back({{"emoji", r.emoji}, {"count", r.count}, {"me", r.me}});
  }
  // With exceptions off, broken stored JSON yields a discarded value. That is not an array, so the
  // field below becomes [] and the message can still be delivered.
  json attachments = json::parse(m.attachments_json, nullptr, false);
  json embeds = json::parse(m.embeds_json, nullptr, false);
  return {{"id", id_json(m.id)},
          {"channel_id", id_json(m.channel_id)},
          {"author_id", id_json(m.author_id)},
          {"author_name", m.author_name},
          {"created_at", iso_time(m.created_at)},
          {"edited_at", m.edited_at ? json(iso_time(*m.edited_at)) : json(nullptr)},
          {"body", m.body},
          {"ciphertext", opt(m.ciphertext)},
          {"pinned", m.pinned},
          {"reply_to", opt_id_json(m.reply_to)},
          {"reply_to_author", opt(m.reply_to_author)},
          {"reply_to_body", opt(m.reply_to_body)},
          {"reply_count", m.reply_count},
          {"thread_root", opt_id_json(m.thread_root)},
          {"event_id", opt_id_json(m.event_id)},
          {"attachments", attachments.is_array() ? attachments : json::array()},
          {"embeds", embeds.is_array() ? embeds : json::array()},
          {"reactions", reactions}};
}

// An unknown server and one the user has not joined get the same 404, so the answer does not
// reveal which it was. `missing` lets callers word it for what was asked, as server_channel()
// does.
ServerCtx member_of(Api& api, Id server, Id user, const char* missing) {
  auto s = api.db.guilds().server(server);
  if (!s) fail(404, missing);
  ServerCtx ctx{*s, access_for(api.db, *s, user)};
  if (!ctx.access.member) fail(404, missing);
  return ctx;
}

void require(const Access& a, std::int64_t bit, const char* what) {
  // has() wants every bit of `bit` and membership as well, so a combined mask demands all of its
  // permissions.
  if (!a.has(bit)) fail(403, std::string("you need the ") + what + " permission for this");
}

// For handlers that serve server channels and direct conversations alike; ctx.access stays empty
// for the latter and must be tested before use.
ChannelCtx visible_channel(Api& api, Id channel, Id user) {
  auto c = api.db.channels().channel(channel);
  if (!c) fail(404, "channel not found");
  ChannelCtx ctx{*c, std::nullopt};
  if (!channel_reachable(api.db, *c, user, ctx.access)) fail(404, "channel not found");
  return ctx;
}

// Direct conversations are turned away here, so the returned channel's server_id is always set.
// ctx_out is already filled when the visibility check fails.
ChannelRec server_channel(Api& api, Id channel, Id user, ServerCtx& ctx_out) {
  auto c = api.db.channels().channel(channel);
  if (!c || !c->server_id) fail(404, "channel not found");
  ctx_out = member_of(api, *c->server_id, user, "channel not found");
  if (!can_view(api.db, ctx_out.access, *c)) fail(404, "channel not found");
  return *c;
}

RoleRec role_in(Api& api, const ServerCtx& ctx, Id role) {
  auto r = api.db.guilds().role(role);
  // A role of another server counts as not found, which keeps ids from one server from being used
  // in another.
  if (!r || r->server_id != ctx.server.id) fail(404, "role not found");
  return *r;
}

void require_role_below(const ServerCtx& ctx, const RoleRec& r) {
  // An equal position is refused too: rank 5 may manage position 4 but not 5. The owner's rank is
  // the largest possible value, and @everyone is exempt from the comparison.
  if (!r.is_everyone && r.position >= ctx.access.rank) {
    fail(403, "you can only manage roles below your highest role");
  }
}

std::int64_t check_grantable(const ServerCtx& ctx, std::int64_t bits) {
  if (bits < 0 || bits > perm::ALL) fail(400, "permissions must be a sum of known permission bits");
  if (!ctx.access.owner && !(ctx.access.perms & perm::ADMINISTRATOR) &&
      (bits & ~ctx.access.perms) != 0) {
    fail(403, "you cannot grant permissions you do not have");
  }
  if ((bits & perm::ADMINISTRATOR) && !ctx.access.owner && !(ctx.access.perms & perm::ADMINISTRATOR)) {
    fail(403, "only administrators can grant Administrator");
  }
  return bits;
}

// Returns the list without duplicates and without @everyone. Missing or null gives an empty list,
// which as a gate lets everybody in.
std::vector<Id> check_role_ids(Api& api, const ServerCtx& ctx, const json& b) {
  std::vector<Id> out;
  auto it = b.find("role_ids");
  if (it == b.end() || it->is_null()) return out;
  if (!it->is_array() || it->size() > 250) fail(400, "role_ids must be a list of role ids");
  for (const auto& v : *it) {
    // Each element is wrapped so that opt_id() can read it; a null element comes back empty and is
    // refused just below.
    json one = {{"id", v}};
    auto id = opt_id(one, "id");
    if (!id) fail(400, "role_ids must be a list of role ids");
    auto r = role_in(api, ctx, *id);
    if (!r.is_everyone && std::find(out.begin(), out.end(), r.id) == out.end()) out.push_back(r.id);
  }
  return out;
}

// True when the two share a server or already have a conversation, so leaving the last common
// server does not undo an existing contact. The cheaper-to-state server test comes first and
// spares the walk over conversations.
bool meets(Api& api, Id a, Id b) {
  if (api.db.guilds().mutual_servers(a, b) > 0) return true;
  for (auto [channel, other] : api.db.channels().conversations_of(a)) {
    if (other == b) return true;
  }
  return false;
}

User me_or_401(Api& api, Id id) {
  auto u = api.db.accounts().user_by_id(id);
  // A valid token can outlive its account record, so a missing user is answered like an ended
  // session.
  if (!u) fail(401, "session expired; sign in again");
  return *u;
}

Opt check_language(const json& body) {
  auto lang = opt_string(body, "preferred_language", 16);
  if (lang && !lang->empty()) {
    for (char c : *lang) {
      // The cast matters because isalnum is undefined for negative char values. "pt-BR" passes,
      // "pt BR" does not, and empty text is let through.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
        fail(400, "preferred_language must be a language code");
      }
    }
  }
  return lang;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // Some non-blank character exists by now, so the second search cannot fail. For "  ab " the
  // positions are 2 and 3, giving length 2.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

void roles_changed(Api& api, Id server) {
  // Subscriptions are rechecked before members are told. The member list is read at this moment,
  // so the change should already be stored when this is called.
  api.notifier.recheck_server(server);
  api.notifier.to_users(api.db.guilds().member_ids(server), frame_roles_changed(server));
}

void removed_from_server(Api& api, Id server, Id user, const std::vector<Id>& members_before) {
  std::vector<Id> channels;
  for (const auto& c : api.db.channels().channels(server)) channels.push_back(c.id);
  api.notifier.left_server(server, user, channels);
  // Goes to the caller's list instead of a fresh member_ids(), which after the removal would no
  // longer include the user who left.
  api.notifier.to_users(members_before, frame_member_remove(server, user));
}

// Builds the explanation for the case where gate_kept_outside() has no answer. `what` is the
// blocked action and sits mid-sentence, so it should read as a phrase: "#a has roles of its own
// beyond its category's, so <what> would open it to more people".
std::string channels_kept_closed(Api& api, const std::vector<Id>& channels, const std::string& what) {
  std::string names;
  for (Id id : channels) {
    auto ch = api.db.channels().channel(id);
    if (ch) names += (names.empty() ? "#" : ", #") + ch->name;
  }
  const bool one = channels.size() == 1;
  return names + (one ? " has roles of its own beyond its category's, so " : " have roles of their own beyond their category's, so ") +
         what + " would open " + (one ? "it" : "them") + " to more people; set who may see " +
         (one ? "it" : "them") + " first";
}

std::string frame_roles_changed(Id server) {
  return json{{"op", "roles_changed"}, {"server_id", id_json(server)}}.dump();
}
std::string frame_member_remove(Id server, Id user) {
  return json{{"op", "member_remove"}, {"server_id", id_json(server)}, {"user_id", id_json(user)}}
      .dump();
}

// ---- router
// Declared here rather than with the other tables so the route files need not be rebuilt for it.
RouteTable routes_instance();

Api::Api(Storage& db_, const Config& cfg_, TokenService& tokens_, Notifier& notifier_)
    : db(db_), cfg(cfg_), tokens(tokens_), notifier(notifier_) {
  // The order only shows in the Allow header of a 405.
  for (RouteTable table :
       {routes_auth(), routes_sessions(), routes_account(), routes_users(), routes_blocks(), routes_servers(),
        routes_members(),
        routes_invites(), routes_channels(), routes_categories(), routes_roles(), routes_overrides(),
        routes_emoji(), routes_mls(), routes_voice(), routes_events(), routes_conversations(),
        routes_tickets(), routes_search(), routes_messages(), routes_uploads(), routes_translate(), routes_instance()}) {
    for (const auto& row : table) {
      // Patterns are cut once here with the same split_path() that requests go through, so slashes
      // are treated alike. Body limits are also worked out now, so a later change in cfg does not
      // reach them.
      routes_.push_back(Route{row.method, split_path(row.pattern), row.auth == Auth::open, row.handler,
                              row.body_limit ? row.body_limit(cfg) : 0});
    }
  }
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segs;
  std::string seg;
  // Starts at 1 to skip the leading slash, and runs one step past the end so the last segment is
  // stored too.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segs.push_back(seg);
      seg.clear();
    } else {
      seg += path[i];
    }
  }
  // Drops the empty segment a trailing slash leaves, but keeps the single empty one that stands
  // for "/".
  if (segs.size() > 1 && segs.back().empty()) segs.pop_back();
  return segs;
}

const Api::Route* Api::match(const std::string& method, const std::vector<std::string>& segs,
                             std::vector<std::string>& params, std::string& allowed) const {
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    // An earlier row may have left parameters behind before failing, so each row starts clean.
    // After a null result params may still hold leftovers.
    params.clear();
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (r.segments[i] == "{}") {
        // A parameter must not be empty, so "/a//b" does not fit "/a/{}/b".
        ok = !segs[i].empty();
        params.push_back(segs[i]);
      } else {
        ok = r.segments[i] == segs[i];
      }
    }
    if (!ok) continue;
    if (r.method != method) {
      // The path fits but the method does not; the search goes on, since a later row may fit both.
      // If none does, DELETE on a path with GET and POST rows leaves "GET, POST".
      allowed += (allowed.empty() ? "" : ", ") + r.method;
      continue;
    }
    return &r;
  }
  return nullptr;
}

Api::RouteInfo Api::route_info(const std::string& method, const std::string& path) const {
  std::vector<std::string> params;
  std::string allowed;
  auto r = match(method, split_path(path), params, allowed);
  if (!r) return {};
  return {true, r->open, r->body_limit};
}

ApiResponse Api::handle(const ApiRequest& req) {
  std::vector<std::string> params;
  std::string allowed;
  const Route* r = match(req.method, split_path(req.path), params, allowed);
  if (!r) {
    // Any collected method means the path itself exists, which makes this a 405 rather than a 404.
    // Both are answered before sign-in is looked at.
    if (!allowed.empty()) {
      auto res = api_error(405, "method not allowed");
      res.headers.emplace_back("Allow", allowed);
      return res;
    }
    return api_error(404, "not found");
  }
  Call call{*this, req, std::move(params), {}, std::nullopt};
  try {
    if (!r->open) {
      std::string token;
      // Another scheme or a missing header leaves the token empty, which also selects the "sign-in
      // required" wording below. The prefix is matched exactly, including case and its one blank.
      if (req.authorization.rfind("Bearer ", 0) == 0) token = req.authorization.substr(7);
      auto who = tokens.authenticate(token);
      if (!who) return api_error(401, token.empty() ? "sign-in required" : "session expired; sign in again");
      call.me = *who;
    }
    // call.me is set only for routes that need sign-in; on open routes it keeps its initial value.
    return r->handler(call);
  } catch (const ApiError& e) {
    return api_error(e.status, e.what());
  } catch (const UnstorableText& e) {
    return api_error(400, e.what());
  } catch (const json::exception&) {
    return api_error(400, "malformed request");
  }
}

}  // namespace tarnholm::server
