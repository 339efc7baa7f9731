// Connections, subscriptions and fan-out; the op table and the ops on subscriptions and voice.
#include "gateway.hpp"
#include "image_address.hpp"

#include <algorithm>

#include "access.hpp"
#include "api_common.hpp"
#include "client_json.hpp"
#include "crypto.hpp"
#include "gateway_frames.hpp"

namespace tarnholm::server {

// Refills by elapsed time up to burst, then pays the cost if it can. A negative tokens_ marks a
// bucket never used, which starts full. At 20 per second an empty bucket holds 2 tokens after 100
// ms. A refused call takes nothing but keeps the refill.
bool TokenBucket::take(double per_second, double burst, double cost) {
  auto now = now_ms();
  if (tokens_ < 0) {
    tokens_ = burst;
    last_refill_ = now;
  }
  tokens_ = std::min(burst, tokens_ + (now - last_refill_) * per_second / 1000.0);
  last_refill_ = now;
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

void TokenBucket::charge(double per_second, double burst, double cost) {
  take(per_second, burst, 0);  // refills
  // Takes the cost without asking, for frames already let through elsewhere. It must stop at zero:
  // a negative balance would read as an unused bucket and be refilled to the full burst.
  tokens_ = std::max(0.0, tokens_ - cost);
}

namespace frames {

// opt_id reports a bad value as ApiError, which on_frame has no handler for, so it is passed on
// through refuse and the sender gets an ordinary error frame.
Id id(const json& f, const char* key) {
  try {
    auto id = opt_id(f, key);
    if (!id) refuse(std::string(key) + " is required");
    return *id;
  } catch (const ApiError& e) {
    refuse(e.what());
  }
}

// Absent and null count as the same thing, and an empty string counts as present. The limit is in
// characters, not bytes.
std::string text(const json& f, const char* key, std::size_t max_chars, bool required) {
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) {
    if (required) refuse(std::string(key) + " is required");
    return {};
  }
  if (!it->is_string()) refuse(std::string(key) + " must be text");
  auto s = it->get<std::string>();
  if (utf8_length(s) > max_chars) {
    refuse(std::string(key) + " is too long (at most " + std::to_string(max_chars) + " characters)");
  }
  return s;
}

Opt ciphertext(const json& f, std::size_t max_bytes) {
  auto it = f.find("ciphertext");
  if (it == f.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse("ciphertext must be base64 text");
  auto s = it->get<std::string>();
  // Bounds the encoded length before any decoding is done: 300 bytes allow 404 characters, a
  // little more than the 400 they need. The text is returned still encoded; decoding only proves
  // it is well formed.
  if (s.size() > max_bytes * 4 / 3 + 4) refuse("ciphertext is too large");
  if (!crypto::base64_decode(s)) refuse("ciphertext must be base64 text");
  return s;
}

}  // namespace frames

using frames::refuse;

// Sockets enter conns_ when they authenticate, so those still waiting to sign in are not counted.
std::size_t Gateway::connection_count() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Gateway::send_error(const ConnPtr& conn, const std::string& op,
                         const std::string& msg) {
  conn->send(frames::make({{"op", "error"}, {"ref", op}, {"error", msg}}));
}

// Returns owning pointers, so callers can send after mu_ is released. A user listed twice would
// have their sockets listed twice.
std::vector<Gateway::ConnPtr> Gateway::conns_of(const std::vector<Id>& users) {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lock(mu_);
  for (Id u : users) {
    auto it = by_user_.find(u);
    if (it == by_user_.end()) continue;
    for (auto cid : it->second) {
      // conns_ holds weak pointers; a connection already being destroyed yields null and is
      // skipped.
      if (auto c = conns_[cid].lock()) out.push_back(std::move(c));
    }
  }
  return out;
}

// Notices, rechecks and departures follow a change of membership, roles or channels: the views
// this process keeps are stale from now on, not only once the event has come back.
void Gateway::to_users(const std::vector<Id>& users, const std::string& frame) {
  ++epoch_;
  emit({{"k", "users"}, {"u", users}}, frame);
}

void Gateway::to_channel(Id channel, const std::string& frame) {
  fan_out(channel, {}, std::make_shared<const std::string>(frame));
}

void Gateway::fan_out(Id channel, const std::vector<Id>& extra_users, Frame frame) {
  // With a bus, this process's own subscribers are also served when the event comes back.
  // Delivering directly as well would give them the frame twice.
  if (bus_) return emit({{"k", "fan"}, {"c", channel}, {"u", extra_users}}, *frame);
  fan_out_here(channel, extra_users, frame);
}

// Sends to the channel's subscribers plus all sockets of extra_users, once per socket. The targets
// are copied under the lock and sent to after it is released, and they all share one frame.
void Gateway::fan_out_here(Id channel, const std::vector<Id>& extra_users, const Frame& frame) {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(channel); it != subs_.end()) targets = it->second;
    for (Id u : extra_users) {
      auto uit = by_user_.find(u);
      if (uit == by_user_.end()) continue;
      for (auto cid : uit->second) {
        auto sit = subs_of_.find(cid);
        if (sit != subs_of_.end() && sit->second.count(channel)) continue;  // has it already
        if (auto c = conns_[cid].lock()) targets.push_back(std::move(c));
      }
    }
  }
  for (auto& c : targets) c->send(frame);
}

// Returns what this connection's user may do in the channel, cached until epoch_ moves. The
// reference lasts only until a later call clears the cache.
const Conn::ChannelView& Gateway::view(Conn& conn, Id channel) {
  // Read before the database: if rights change during the lookup, the entry carries the older
  // epoch and is rebuilt at the next call.
  auto now = epoch_.load();
  auto& v = conn.views[channel];
  if (v.epoch == now) return v;
  if (conn.views.size() > 4096) {
    conn.views.clear();
    // clear() has destroyed the entry v refers to, so the lookup starts over; the cache then holds
    // one entry and cannot come back here.
    return view(conn, channel);
  }
  v = Conn::ChannelView{};
  v.epoch = now;
  auto ch = db_.channels().channel(channel);
  if (!ch) return v;
  v.channel = *ch;
  std::optional<Access> a;
  v.reachable = channel_reachable(db_, *ch, conn.user, a);
  // Access is filled in for server channels, whose rights come from roles. A reachable channel
  // without it is a conversation with its own rules, and an unreachable one grants nothing.
  v.bits = a ? channel_perms(db_, *a, *ch) : v.reachable ? conversation_perms(db_, *ch, conn.user) : 0;
  return v;
}

// Rights are rechecked for the media server's rooms by the process where the change was made,
// once; every process drops the subscriptions it holds when the event reaches it.
void Gateway::recheck_server(Id server) {
  ++epoch_;
  emit({{"k", "recheck"}, {"s", server}});
  if (voice_guard_) voice_guard_->audit_server(server);
}

void Gateway::channel_removed(Id channel) {
  // The media server's room for a channel is named by the channel's id in decimal.
  if (voice_guard_) voice_guard_->audit_rooms({std::to_string(channel)});
}

// Drops subscriptions and voice seats that the users' present rights no longer cover. Subscribers
// are copied per channel and checked with mu_ released, so database reads do not hold up other
// connections; the removals follow under one lock.
void Gateway::recheck_here(Id server) {
  ++epoch_;
  auto srv = db_.guilds().server(server);
  // A server that no longer exists gives an empty list, so neither loop below dereferences srv.
  std::vector<ChannelRec> channels = srv ? db_.channels().channels(server) : std::vector<ChannelRec>{};
  std::map<Id, Access> access;
  std::vector<std::pair<std::shared_ptr<Conn>, Id>> drop;
  for (const auto& ch : channels) {
    std::vector<std::shared_ptr<Conn>> subs;
    {
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(ch.id); it != subs_.end()) subs = it->second;
    }
    for (auto& c : subs) {
      auto it = access.find(c->user);
      // Looked up once per user, however many sockets or channels they have; the voice pass reuses
      // the same map.
      if (it == access.end()) it = access.emplace(c->user, access_for(db_, *srv, c->user)).first;
      if (!can_view(db_, it->second, ch)) drop.emplace_back(c, ch.id);
    }
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [c, ch] : drop) {
      auto& v = subs_[ch];
      v.erase(std::remove(v.begin(), v.end(), c), v.end());
      subs_of_[c->id].erase(ch);
    }
  }
  // Someone who may no longer see a voice channel gives up their seat there, and those who see
  // the channel hear that they left. Every process does the same with the same data.
  for (const auto& ch : channels) {
    if (ch.kind != "voice") continue;
    bool left = false;
    for (Id user : roster_.occupants(ch.id)) {
      auto it = access.find(user);
      if (it == access.end()) it = access.emplace(user, access_for(db_, *srv, user)).first;
      if (!can_view(db_, it->second, ch) && roster_.leave(user, 0, ch.id)) left = true;
    }
    // Sent once after all departures from the channel, so viewers get the final list rather than
    // one frame per person.
    if (left) push_voice_presence(ch.id);
  }
}

void Gateway::left_server(Id server, Id user, const std::vector<Id>& channels) {
  ++epoch_;
  emit({{"k", "left"}, {"u", user}, {"c", channels}});
  if (!voice_guard_) return;
  if (db_.guilds().server(server)) return voice_guard_->audit_server(server);
  // The server itself is gone, and with it the record of which channels were voice.
  std::vector<std::string> rooms{"priority-" + std::to_string(server)};
  // For server 7 with channels 11 and 12 the audited rooms are "priority-7", "11" and "12".
  for (Id ch : channels) rooms.push_back(std::to_string(ch));
  voice_guard_->audit_rooms(rooms);
}

// Works from the list of channels it is given instead of asking the database, so it also serves
// when the server has been deleted.
void Gateway::left_here(Id user, const std::vector<Id>& channels) {
  ++epoch_;
  {
    std::lock_guard lock(mu_);
    auto uit = by_user_.find(user);
    if (uit != by_user_.end()) {
      for (auto cid : uit->second) {
        auto c = conns_[cid].lock();
        if (!c) continue;
        for (Id ch : channels) {
          auto& v = subs_[ch];
          v.erase(std::remove(v.begin(), v.end(), c), v.end());
          // subs_ and subs_of_ mirror each other and change together under mu_. A channel left
          // behind in subs_of_ would make fan_out_here skip the socket as already served.
          subs_of_[cid].erase(ch);
        }
      }
    }
  }
  // Runs after mu_ is released, because push_voice_presence takes it again through conns_of. A
  // seat in a channel outside the list is left alone.
  Id in_voice = roster_.channel_of(user);
  if (in_voice && std::find(channels.begin(), channels.end(), in_voice) != channels.end()) {
    if (Id left = roster_.leave(user, 0, in_voice)) push_voice_presence(left);
  }
}

void Gateway::sessions_ended(Id user, Id session, Id keep) {
  emit({{"k", "ended"}, {"u", user}, {"s", session}, {"x", keep}});
}

// A user counts as online by having an entry at all, so by_user_ must never keep an empty set. The
// two locks are taken one after the other, not nested.
bool Gateway::online(Id user) {
  {
    std::lock_guard lock(mu_);
    if (by_user_.count(user)) return true;
  }
  std::lock_guard lock(cluster_mu_);
  return online_in_.count(user) > 0;
}

// Only the first connection and the last one change what others see, and only people who share
// a server with the user learn of it.
void Gateway::push_presence(Id user, bool online) {
  std::set<Id> audience;
  // The set leaves one entry for someone who shares several servers with the user, so each of
  // their sockets gets a single frame.
  for (const auto& s : db_.guilds().servers_of(user)) {
    for (Id m : db_.guilds().member_ids(s.id)) {
      if (m != user) audience.insert(m);
    }
  }
  if (audience.empty()) return;
  auto frame = frames::make(
      {{"op", "presence"}, {"user_id", id_json(user)}, {"status", online ? "online" : "offline"}});
  for (auto& c : conns_of({audience.begin(), audience.end()})) c->send(frame);
}

// Undoes what authenticate and op_subscribe recorded. A socket that never signed in has user 0 and
// leaves no trace in by_user_ and no event. The events go out once mu_ is released.
void Gateway::on_close(const ConnPtr& conn) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(conn->id);
    if (conn->user) {
      auto& set = by_user_[conn->user];
      set.erase(conn->id);
      // The account's budget outlives its sockets: closing and reopening buys no fresh burst.
      if (set.empty()) by_user_.erase(conn->user);
    }
    if (auto it = subs_of_.find(conn->id); it != subs_of_.end()) {
      for (Id ch : it->second) {
        auto& v = subs_[ch];
        v.erase(std::remove(v.begin(), v.end(), conn), v.end());
        if (v.empty()) subs_.erase(ch);
      }
      subs_of_.erase(it);
    }
  }
  if (conn->user) {
    if (roster_.channel_of(conn->user)) {
      // Names the socket as well as the user, since the same account may have other sockets open.
      emit({{"k", "vleave"}, {"u", conn->user}, {"conn", conn->id}, {"p", process_}});
    }
  }
  // Every socket counts, not only the first and last: the cap on sockets holds across processes.
  if (conn->user) emit({{"k", "online"}, {"u", conn->user}, {"p", process_}, {"d", -1}});
}

// Builds the frame once and asks once per user whether they may see the channel, then sends to
// each of their sockets in this process.
void Gateway::push_voice_presence(Id channel) {
  auto p = roster_.presence(channel);
  if (!p) return;
  auto frame = frames::make(p->frame);
  std::map<Id, bool> sees;
  for (auto& c : conns_of(db_.guilds().member_ids(p->server.id))) {
    auto it = sees.find(c->user);
    if (it == sees.end()) it = sees.emplace(c->user, roster_.sees(p->server, p->channel, c->user)).first;
    if (it->second) c->send(frame);
  }
}

// Maps each op to its handler and its price in tokens; at 0.05, twenty subscriptions cost as much
// as one message. "auth" is absent because on_frame deals with it before a handler is chosen.
const std::unordered_map<std::string_view, Gateway::Op>& Gateway::op_table() {
  // A client (re)subscribes to every channel and conversation it knows right after "ready";
  // those frames are cheap and must not be lost to the budget meant for chat traffic.
  static const std::unordered_map<std::string_view, Op> table = {
      {"subscribe", {&Gateway::op_subscribe, 0.05}},
      {"message", {&Gateway::op_message, 1}},
      {"react", {&Gateway::op_react, 1}},
      {"edit", {&Gateway::op_edit, 1}},
      {"delete", {&Gateway::op_delete, 1}},
      {"pin", {&Gateway::op_pin, 1}},
      {"voice_join", {&Gateway::op_voice_join, 1}},
      {"voice_leave", {&Gateway::op_voice_leave, 1}},
      {"voice_state", {&Gateway::op_voice_state, 0.05}},
  };
  return table;
}

// Until a socket has a user, the only op it may send is auth, and any other closes it. After that
// each op is paid for first and then handled. Handlers refuse by throwing, and the catches below
// turn that into an error frame while the connection stays open.
void Gateway::on_frame(const ConnPtr& conn, const std::string& text) {
  auto parsed = parse_client_json(text);
  json f = parsed ? std::move(*parsed) : json();
  if (!f.is_object() || !f.contains("op") || !f["op"].is_string()) {
    send_error(conn, "", "a frame must be a JSON object with a text field op");
    return;
  }
  const std::string op = f["op"].get<std::string>();
  if (!conn->user) {
    if (op != "auth") {
      conn->close(4001, "authenticate first");
      return;
    }
    authenticate(conn, f);
    return;
  }

  const auto& table = op_table();
  auto row = table.find(op);
  // Unknown ops cost a full token, so sending nonsense uses up the budget too.
  if (!within_budget(conn, op, row == table.end() ? 1.0 : row->second.cost)) return;
  try {
    if (op == "auth") refuse("already authenticated");
    if (row == table.end()) refuse("unknown op");
    (this->*row->second.handle)(conn, f);
  } catch (const frames::FrameError& e) {
    send_error(conn, op, e.what());
  } catch (const UnstorableText& e) {
    send_error(conn, op, e.what());
  } catch (const json::exception&) {
    send_error(conn, op, "malformed frame");
  }
}

void Gateway::authenticate(const ConnPtr& conn, const Json& f) {
  auto token = f.find("token");
  std::optional<Identity> who;
  if (token != f.end() && token->is_string()) who = tokens_.authenticate(token->get<std::string>());
  if (!who) {
    conn->close(4001, "authentication failed: invalid or expired token");
    return;
  }
  const std::size_t elsewhere = bus_ ? sockets_elsewhere(who->user) : 0;
  {
    std::lock_guard lock(mu_);
    auto& mine = by_user_[who->user];
    // Counts the sockets already open here and in other processes: with a limit of 20, 12 here and
    // 8 elsewhere refuse the next one.
    if (mine.size() + elsewhere >= limits.max_sockets_per_account) {
      // The lookup above may have just created this entry, and an empty one would make the user
      // look online.
      if (mine.empty()) by_user_.erase(who->user);
      conn->close(1008, "too many connections for this account");
      return;
    }
    // Set only once the limit is passed. A refused socket keeps user 0, so its on_close does not
    // subtract a connection that was never added.
    conn->user = who->user;
    conn->session = who->session;
    conns_[conn->id] = conn;
    mine.insert(conn->id);
  }
  conn->send(frames::make({{"op", "ready"}, {"user_id", id_json(conn->user)}}));
  // Balanced by the -1 that on_close sends for the same socket.
  emit({{"k", "online"}, {"u", conn->user}, {"p", process_}, {"d", 1}});
}

// A frame must fit both the socket's budget and the one shared by all the account's sockets. The
// socket's is tried first, and its tokens stay spent if the account's refuses.
bool Gateway::within_budget(const ConnPtr& conn, const std::string& op, double cost) {
  bool allowed = conn->take_token(limits.frames_per_second, limits.burst, cost);
  if (allowed) {
    std::lock_guard lock(mu_);
    allowed = account_budget_[conn->user].take(limits.account_frames_per_second, limits.account_burst, cost);
  }
  // Only accepted frames are charged to the account in the other processes.
  if (allowed && bus_) charge_elsewhere(conn->user, cost);
  if (allowed) return true;
  // Refusals add up and are not reset by good frames here: the first 50 get an error, the 51st
  // closes the socket.
  if (++conn->strikes > 50) {
    conn->close(1008, "too many frames");
  } else {
    send_error(conn, op, "too many frames; slow down");
  }
  return false;
}

void Gateway::op_subscribe(const ConnPtr& conn, const Json& f) {
  auto ch = db_.channels().channel(frames::id(f, "channel_id"));
  std::optional<Access> a;
  // A missing channel and a hidden one get the same answer, so the reply does not reveal that a
  // channel exists.
  if (!ch || !channel_reachable(db_, *ch, conn->user, a)) refuse("channel not found");
  std::lock_guard lock(mu_);
  auto& mine = subs_of_[conn->id];
  // Repeating a subscription succeeds silently, even at the limit. A second entry in subs_ would
  // deliver each frame twice.
  if (mine.count(ch->id)) return;
  if (mine.size() >= limits.max_subscriptions) refuse("too many subscriptions");
  mine.insert(ch->id);
  subs_[ch->id].push_back(conn);
}

// Checks the request and announces the join without touching the roster itself. Conversations have
// no server and are refused like unknown channels. The display name and picture travel inside the
// event.
void Gateway::op_voice_join(const ConnPtr& conn, const Json& f) {
  auto ch = db_.channels().channel(frames::id(f, "channel_id"));
  std::optional<Access> a;
  if (!ch || !ch->server_id || !channel_reachable(db_, *ch, conn->user, a)) refuse("channel not found");
  if (ch->kind != "voice") refuse("that is not a voice channel");
  auto u = db_.accounts().user_by_id(conn->user);
  if (!u) refuse("account not found");
  emit({{"k", "vjoin"},
        {"u", conn->user},
        {"c", ch->id},
        {"n", u->display_name},
        {"a", shown_image(u->avatar_url) ? Json(*u->avatar_url) : Json(nullptr)},
        {"conn", conn->id},
        {"p", process_}});
}

void Gateway::op_voice_leave(const ConnPtr& conn, const Json& f) {
  Id channel = frames::id(f, "channel_id");
  if (!channel) return;  // 0 would name no channel, not "whichever"
  // Not checked against the roster here: a join of this socket may still be on its way back.
  emit({{"k", "vleave"}, {"u", conn->user}, {"c", channel}});
}

// Replies to the asking socket alone, with the voice channels as the roster gives them for its
// user.
void Gateway::op_voice_state(const ConnPtr& conn, const Json&) {
  conn->send(frames::make({{"op", "voice_state"}, {"channels", roster_.state_for(conn->user)}}));
}

}  // namespace tarnholm::server
