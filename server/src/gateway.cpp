#include "gateway.hpp"

#include <algorithm>

#include "access.hpp"
#include "api_common.hpp"
#include "client_json.hpp"
#include "crypto.hpp"

namespace tarnholm::server {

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

namespace {

struct FrameError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void refuse(const std::string& msg) { throw FrameError(msg); }

Frame make_frame(const json& j) {
  return std::make_shared<const std::string>(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

Id frame_id(const json& f, const char* key) {
  try {
    auto id = opt_id(f, key);
    if (!id) refuse(std::string(key) + " is required");
    return *id;
  } catch (const ApiError& e) {
    refuse(e.what());
  }
}

std::string frame_text(const json& f, const char* key, std::size_t max_chars, bool required) {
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

Opt frame_ciphertext(const json& f, std::size_t max_bytes) {
  auto it = f.find("ciphertext");
  if (it == f.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse("ciphertext must be base64 text");
  auto s = it->get<std::string>();
  if (s.size() > max_bytes * 4 / 3 + 4) refuse("ciphertext is too large");
  if (!crypto::base64_decode(s)) refuse("ciphertext must be base64 text");
  return s;
}

// Attachments and embeds are stored as the client described them, with only known keys kept.
std::string clean_attachments(const json& f) {
  auto it = f.find("attachments");
  json out = json::array();
  if (it == f.end() || it->is_null()) return out.dump();
  if (!it->is_array() || it->size() > 10) refuse("attachments must be a list of at most 10");
  for (const auto& a : *it) {
    if (!a.is_object()) refuse("each attachment must be an object");
    auto url = frame_text(a, "url", 2048, true);
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0 &&
        url.rfind("/uploads/", 0) != 0) {
      refuse("an attachment url must be http(s) or an uploaded file");
    }
    json c = {{"url", url},
              {"name", frame_text(a, "name", 255, false)},
              {"content_type", frame_text(a, "content_type", 255, false)},
              {"size", 0}};
    if (auto s = a.find("size"); s != a.end() && s->is_number_integer() && s->get<std::int64_t>() >= 0) {
      c["size"] = s->get<std::int64_t>();
    }
    out.push_back(std::move(c));
  }
  return out.dump();
}

std::string clean_embeds(const json& f) {
  auto it = f.find("embeds");
  json out = json::array();
  if (it == f.end() || it->is_null()) return out.dump();
  if (!it->is_array() || it->size() > 5) refuse("embeds must be a list of at most 5");
  static const std::set<std::string> fonts = {"sans", "display", "stat"};
  static const std::set<std::string> sizes = {"sm", "md", "lg", "xl"};
  for (const auto& e : *it) {
    if (!e.is_object()) refuse("each embed must be an object");
    json c = json::object();
    auto color = e.find("color");
    c["color"] = (color != e.end() && color->is_number_integer() && color->get<std::int64_t>() >= 0 &&
                  color->get<std::int64_t>() <= 0xFFFFFF)
                     ? color->get<std::int64_t>()
                     : 0;
    auto pick = [&](const char* key, const std::set<std::string>& allowed, const char* dflt) {
      auto v = frame_text(e, key, 16, false);
      c[key] = allowed.count(v) ? v : dflt;
    };
    pick("font", fonts, "sans");
    pick("titleSize", sizes, "md");
    pick("bodySize", sizes, "md");
    for (auto [key, max] : {std::pair{"title", 256}, {"description", 4000}, {"url", 2048},
                            {"image", 2048}, {"footer", 2048}}) {
      if (e.contains(key) && !e[key].is_null()) c[key] = frame_text(e, key, max, false);
    }
    // Links and pictures of an embed are shown to everyone in the channel: web addresses only.
    for (const char* key : {"url", "image"}) {
      if (!c.contains(key)) continue;
      const auto& v = c[key].get_ref<const std::string&>();
      if (v.rfind("https://", 0) != 0 && v.rfind("http://", 0) != 0 && v.rfind("/uploads/", 0) != 0) {
        c.erase(key);
      }
    }
    out.push_back(std::move(c));
  }
  return out.dump();
}

}  // namespace

std::size_t Gateway::connection_count() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Gateway::send_error(const std::shared_ptr<Conn>& conn, const std::string& op,
                         const std::string& msg) {
  conn->send(make_frame({{"op", "error"}, {"ref", op}, {"error", msg}}));
}

std::vector<std::shared_ptr<Conn>> Gateway::conns_of(const std::vector<Id>& users) {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lock(mu_);
  for (Id u : users) {
    auto it = by_user_.find(u);
    if (it == by_user_.end()) continue;
    for (auto cid : it->second) {
      if (auto c = conns_[cid].lock()) out.push_back(std::move(c));
    }
  }
  return out;
}

void Gateway::to_users(const std::vector<Id>& users, const std::string& frame) {
  ++epoch_;  // every such notice follows a change of membership, roles or channels
  auto f = std::make_shared<const std::string>(frame);
  for (auto& c : conns_of(users)) c->send(f);
}

void Gateway::to_channel(Id channel, const std::string& frame) {
  fan_out(channel, {}, std::make_shared<const std::string>(frame));
}

void Gateway::fan_out(Id channel, const std::vector<Id>& extra_users, Frame frame) {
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

const Conn::ChannelView& Gateway::view(Conn& conn, Id channel) {
  auto now = epoch_.load();
  auto& v = conn.views[channel];
  if (v.epoch == now) return v;
  if (conn.views.size() > 4096) {
    conn.views.clear();
    return view(conn, channel);
  }
  v = Conn::ChannelView{};
  v.epoch = now;
  auto ch = db_.channels().channel(channel);
  if (!ch) return v;
  v.channel = *ch;
  std::optional<Access> a;
  v.reachable = channel_reachable(db_, *ch, conn.user, a);
  v.bits = a ? channel_perms(db_, *a, *ch) : perm::ALL & ~perm::ADMINISTRATOR;
  return v;
}

void Gateway::recheck_server(Id server) {
  ++epoch_;
  auto srv = db_.guilds().server(server);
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
      if (it == access.end()) it = access.emplace(c->user, access_for(db_, *srv, c->user)).first;
      if (!can_view(db_, it->second, ch)) drop.emplace_back(c, ch.id);
    }
  }
  std::lock_guard lock(mu_);
  for (auto& [c, ch] : drop) {
    auto& v = subs_[ch];
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    subs_of_[c->id].erase(ch);
  }
}

void Gateway::left_server(Id, Id user, const std::vector<Id>& channels) {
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
          subs_of_[cid].erase(ch);
        }
      }
    }
  }
  Id in_voice = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = voice_of_.find(user); it != voice_of_.end()) in_voice = it->second;
  }
  if (in_voice && std::find(channels.begin(), channels.end(), in_voice) != channels.end()) {
    voice_remove(user, 0, true);
  }
}

void Gateway::sessions_ended(Id user, Id session) {
  std::vector<std::shared_ptr<Conn>> ended;
  {
    std::lock_guard lock(mu_);
    auto it = by_user_.find(user);
    if (it == by_user_.end()) return;
    for (auto cid : it->second) {
      auto c = conns_[cid].lock();
      if (c && (session == 0 || c->session == session)) ended.push_back(std::move(c));
    }
  }
  for (auto& c : ended) c->close(4001, "this sign-in has ended; sign in again");
}

bool Gateway::online(Id user) {
  std::lock_guard lock(mu_);
  return by_user_.count(user) > 0;
}

// Only the first connection and the last one change what others see, and only people who share
// a server with the user learn of it.
void Gateway::push_presence(Id user, bool online) {
  std::set<Id> audience;
  for (const auto& s : db_.guilds().servers_of(user)) {
    for (Id m : db_.guilds().member_ids(s.id)) {
      if (m != user) audience.insert(m);
    }
  }
  if (audience.empty()) return;
  auto frame = make_frame(
      {{"op", "presence"}, {"user_id", id_json(user)}, {"status", online ? "online" : "offline"}});
  for (auto& c : conns_of({audience.begin(), audience.end()})) c->send(frame);
}

void Gateway::on_close(const std::shared_ptr<Conn>& conn) {
  bool went_offline = false;
  {
    std::lock_guard lock(mu_);
    conns_.erase(conn->id);
    if (conn->user) {
      auto& set = by_user_[conn->user];
      set.erase(conn->id);
      // The account's budget outlives its sockets: closing and reopening buys no fresh burst.
      if (set.empty()) {
        by_user_.erase(conn->user);
        went_offline = true;
      }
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
  if (conn->user) voice_remove(conn->user, conn->id, true);
  if (went_offline) push_presence(conn->user, false);
}

void Gateway::voice_remove(Id user, std::uint64_t conn_only, bool push) {
  Id channel = 0;
  {
    std::lock_guard lock(mu_);
    auto it = voice_of_.find(user);
    if (it == voice_of_.end()) return;
    auto& list = voice_[it->second];
    auto e = std::find_if(list.begin(), list.end(), [&](const VoiceEntry& v) { return v.user == user; });
    if (e == list.end() || (conn_only && e->conn != conn_only)) return;
    list.erase(e);
    channel = it->second;
    if (list.empty()) voice_.erase(channel);
    voice_of_.erase(it);
  }
  if (push) push_voice_presence(channel);
}

void Gateway::push_voice_presence(Id channel) {
  auto ch = db_.channels().channel(channel);
  if (!ch || !ch->server_id) return;
  json users = json::array();
  {
    std::lock_guard lock(mu_);
    if (auto it = voice_.find(channel); it != voice_.end()) {
      for (const auto& v : it->second) {
        users.push_back({{"user_id", id_json(v.user)},
                         {"name", v.name},
                         {"avatar_url", v.avatar ? json(*v.avatar) : json(nullptr)}});
      }
    }
  }
  auto frame = make_frame({{"op", "voice_presence"}, {"channel_id", id_json(channel)}, {"users", users}});
  // Who sits in a voice channel is for those who can see the channel, not the whole server.
  auto srv = db_.guilds().server(*ch->server_id);
  if (!srv) return;
  std::map<Id, bool> sees;
  for (auto& c : conns_of(db_.guilds().member_ids(*ch->server_id))) {
    auto it = sees.find(c->user);
    if (it == sees.end()) it = sees.emplace(c->user, can_view(db_, access_for(db_, *srv, c->user), *ch)).first;
    if (it->second) c->send(frame);
  }
}

void Gateway::on_frame(const std::shared_ptr<Conn>& conn, const std::string& text) {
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
    auto token = f.find("token");
    std::optional<Identity> who;
    if (token != f.end() && token->is_string()) who = api_.authenticate_token(token->get<std::string>());
    if (!who) {
      conn->close(4001, "authentication failed: invalid or expired token");
      return;
    }
    bool came_online = false;
    {
      std::lock_guard lock(mu_);
      auto& mine = by_user_[who->user];
      if (mine.size() >= limits.max_sockets_per_account) {
        if (mine.empty()) by_user_.erase(who->user);
        conn->close(1008, "too many connections for this account");
        return;
      }
      conn->user = who->user;
      conn->session = who->session;
      conns_[conn->id] = conn;
      came_online = mine.empty();
      mine.insert(conn->id);
    }
    conn->send(make_frame({{"op", "ready"}, {"user_id", id_json(conn->user)}}));
    if (came_online) push_presence(conn->user, true);
    return;
  }

  // A client (re)subscribes to every channel and conversation it knows right after "ready";
  // those frames are cheap and must not be lost to the budget meant for chat traffic.
  double cost = (op == "subscribe" || op == "voice_state") ? 0.05 : 1.0;
  bool allowed = conn->take_token(limits.frames_per_second, limits.burst, cost);
  if (allowed) {
    std::lock_guard lock(mu_);
    allowed = account_budget_[conn->user].take(limits.account_frames_per_second, limits.account_burst, cost);
  }
  if (!allowed) {
    if (++conn->strikes > 50) {
      conn->close(1008, "too many frames");
    } else {
      send_error(conn, op, "too many frames; slow down");
    }
    return;
  }

  try {
    const Id me = conn->user;
    if (op == "auth") refuse("already authenticated");

    if (op == "subscribe") {
      auto ch = db_.channels().channel(frame_id(f, "channel_id"));
      std::optional<Access> a;
      if (!ch || !channel_reachable(db_, *ch, me, a)) refuse("channel not found");
      std::lock_guard lock(mu_);
      auto& mine = subs_of_[conn->id];
      if (mine.count(ch->id)) return;
      if (mine.size() >= limits.max_subscriptions) refuse("too many subscriptions");
      mine.insert(ch->id);
      subs_[ch->id].push_back(conn);
      return;
    }

    if (op == "message") {
      const auto& v = view(*conn, frame_id(f, "channel_id"));
      if (!v.reachable) refuse("channel not found");
      const ChannelRec* ch = &v.channel;
      if (ch->kind == "voice") refuse("voice channels have no text");
      if (!(v.bits & perm::SEND_MESSAGES)) {
        refuse("you do not have permission to send messages in this channel");
      }
      NewMessage m;
      m.channel_id = ch->id;
      m.author_id = me;
      m.body = frame_text(f, "body", limits.max_body_chars, false);
      m.ciphertext = frame_ciphertext(f, limits.max_ciphertext_bytes);
      if (!ch->server_id && m.ciphertext) refuse("direct messages are not encrypted");
      // Plain text in an encrypted channel would be stored and shown to everyone in the clear.
      if (ch->e2ee && (!m.body.empty() || !m.ciphertext)) {
        refuse("this channel is end-to-end encrypted: send ciphertext only");
      }
      m.attachments_json = clean_attachments(f);
      m.embeds_json = clean_embeds(f);
      if (m.body.empty() && !m.ciphertext && m.attachments_json == "[]" && m.embeds_json == "[]") {
        refuse("an empty message cannot be sent");
      }
      if (f.contains("reply_to") && !f["reply_to"].is_null()) {
        auto r = db_.messages().message(frame_id(f, "reply_to"), me);
        if (!r || r->channel_id != ch->id) refuse("the message replied to is not in this channel");
        m.reply_to = r->id;
      }
      if (f.contains("thread_root") && !f["thread_root"].is_null()) {
        auto r = db_.messages().message(frame_id(f, "thread_root"), me);
        if (!r || r->channel_id != ch->id) refuse("the thread is not in this channel");
        if (r->thread_root) refuse("a thread reply cannot start a thread");
        m.thread_root = r->id;
      }
      if (f.contains("event_id") && !f["event_id"].is_null()) {
        auto e = db_.misc().event(frame_id(f, "event_id"));
        if (!e || !ch->server_id || e->server_id != *ch->server_id) refuse("event not found");
        m.event_id = e->id;
      }
      auto saved = db_.messages().insert_message(m);
      std::vector<Id> extra;
      if (!ch->server_id) extra = db_.channels().conversation_members(ch->id);
      fan_out(ch->id, extra, make_frame({{"op", "message"}, {"message", to_json(saved)}}));
      return;
    }

    if (op == "react" || op == "delete" || op == "edit" || op == "pin") {
      auto msg = db_.messages().message(frame_id(f, "message_id"), me);
      if (!msg) refuse("message not found");
      const auto& v = view(*conn, msg->channel_id);
      if (!v.reachable) refuse("message not found");
      const ChannelRec* ch = &v.channel;
      bool manage = ch->server_id && (v.bits & perm::MANAGE_MESSAGES) != 0;
      std::vector<Id> extra;
      if (!ch->server_id) extra = db_.channels().conversation_members(ch->id);
      json ids = {{"channel_id", id_json(ch->id)}, {"message_id", id_json(msg->id)}};

      if (op == "react") {
        auto emoji = frame_text(f, "emoji", 64, true);
        if (emoji.empty() || emoji.size() > 128 ||
            std::any_of(emoji.begin(), emoji.end(), [](unsigned char c) { return c < 0x20; })) {
          refuse("not a valid emoji");
        }
        auto rm = f.find("remove");
        bool remove = rm != f.end() && rm->is_boolean() && rm->get<bool>();
        if (!remove && db_.messages().distinct_reactions(msg->id) >= 20) {
          bool exists = std::any_of(msg->reactions.begin(), msg->reactions.end(),
                                    [&](const ReactionRec& r) { return r.emoji == emoji; });
          if (!exists) refuse("this message has too many different reactions");
        }
        auto [count, changed] = db_.messages().react(msg->id, me, emoji, remove);
        if (!changed) return;
        ids["op"] = "reaction";
        ids["emoji"] = emoji;
        ids["count"] = count;
        ids["user_id"] = id_json(me);
        ids["removed"] = remove;
        fan_out(ch->id, extra, make_frame(ids));
        return;
      }
      if (op == "delete") {
        if (msg->author_id != me && !manage) refuse("you can only delete your own messages");
        db_.messages().delete_message(msg->id);
        ids["op"] = "message_delete";
        fan_out(ch->id, extra, make_frame(ids));
        return;
      }
      if (op == "edit") {
        if (msg->author_id != me) refuse("you can only edit your own messages");
        auto body = frame_text(f, "body", limits.max_body_chars, false);
        auto cipher = frame_ciphertext(f, limits.max_ciphertext_bytes);
        if (!ch->server_id && cipher) refuse("direct messages are not encrypted");
        if (ch->e2ee && (!body.empty() || !cipher)) {
          refuse("this channel is end-to-end encrypted: send ciphertext only");
        }
        if (body.empty() && !cipher && msg->attachments_json == "[]" && msg->embeds_json == "[]") {
          refuse("a message cannot be edited to nothing; delete it instead");
        }
        auto at = db_.messages().edit_message(msg->id, body, cipher);
        ids["op"] = "message_edit";
        ids["body"] = body;
        ids["ciphertext"] = cipher ? json(*cipher) : json(nullptr);
        ids["edited_at"] = iso_time(at);
        fan_out(ch->id, extra, make_frame(ids));
        return;
      }
      // pin
      if (ch->server_id && !manage) refuse("you need the Manage Messages permission to pin");
      auto p = f.find("pinned");
      if (p == f.end() || !p->is_boolean()) refuse("pinned must be true or false");
      db_.messages().set_pinned(msg->id, p->get<bool>());
      ids["op"] = "message_pin";
      ids["pinned"] = p->get<bool>();
      fan_out(ch->id, extra, make_frame(ids));
      return;
    }

    if (op == "voice_join") {
      auto ch = db_.channels().channel(frame_id(f, "channel_id"));
      std::optional<Access> a;
      if (!ch || !ch->server_id || !channel_reachable(db_, *ch, me, a)) refuse("channel not found");
      if (ch->kind != "voice") refuse("that is not a voice channel");
      auto u = db_.accounts().user_by_id(me);
      if (!u) refuse("account not found");
      Id old = 0;
      {
        std::lock_guard lock(mu_);
        if (auto it = voice_of_.find(me); it != voice_of_.end()) old = it->second;
      }
      if (old == ch->id) {
        // The same user again, perhaps from a new connection: it now owns the entry.
        std::lock_guard lock(mu_);
        for (auto& v : voice_[old]) {
          if (v.user == me) v.conn = conn->id;
        }
        return;
      }
      if (old) voice_remove(me, 0, true);
      {
        std::lock_guard lock(mu_);
        voice_[ch->id].push_back({me, u->display_name, u->avatar_url, conn->id});
        voice_of_[me] = ch->id;
      }
      push_voice_presence(ch->id);
      return;
    }

    if (op == "voice_leave") {
      Id channel = frame_id(f, "channel_id");
      bool there = false;
      {
        std::lock_guard lock(mu_);
        auto it = voice_of_.find(me);
        there = it != voice_of_.end() && it->second == channel;
      }
      if (there) voice_remove(me, 0, true);
      return;
    }

    if (op == "voice_state") {
      std::map<Id, std::vector<VoiceEntry>> snapshot;
      {
        std::lock_guard lock(mu_);
        snapshot = voice_;
      }
      json channels = json::object();
      std::map<Id, std::optional<Access>> servers;
      for (auto& [cid, list] : snapshot) {
        auto ch = db_.channels().channel(cid);
        if (!ch || !ch->server_id) continue;
        auto it = servers.find(*ch->server_id);
        if (it == servers.end()) {
          auto s = db_.guilds().server(*ch->server_id);
          it = servers.emplace(*ch->server_id,
                               s ? std::optional<Access>(access_for(db_, *s, me)) : std::nullopt)
                   .first;
        }
        if (!it->second || !can_view(db_, *it->second, *ch)) continue;
        json users = json::array();
        for (const auto& v : list) {
          users.push_back({{"user_id", id_json(v.user)},
                           {"name", v.name},
                           {"avatar_url", v.avatar ? json(*v.avatar) : json(nullptr)}});
        }
        channels[std::to_string(cid)] = users;
      }
      conn->send(make_frame({{"op", "voice_state"}, {"channels", channels}}));
      return;
    }

    refuse("unknown op");
  } catch (const FrameError& e) {
    send_error(conn, op, e.what());
  } catch (const json::exception&) {
    send_error(conn, op, "malformed frame");
  }
}

}  // namespace tarnholm::server
