// Gateway ops on messages: send, react, edit, delete and pin.
#include <algorithm>
#include <set>

#include "api_common.hpp"
#include "image_address.hpp"
#include "gateway.hpp"
#include "gateway_frames.hpp"

namespace tarnholm::server {
namespace {

using frames::refuse;

// Attachments and embeds are stored as the client described them, with only known keys kept.
std::string clean_attachments(const json& f) {
  auto it = f.find("attachments");
  json out = json::array();
  // A missing or null list counts as an empty one, so the result is the text "[]"; op_message
  // compares against exactly that text to tell whether a message has content.
  if (it == f.end() || it->is_null()) return out.dump();
  if (!it->is_array() || it->size() > 10) refuse("attachments must be a list of at most 10");
  for (const auto& a : *it) {
    if (!a.is_object()) refuse("each attachment must be an object");
    auto url = frames::text(a, "url", 2048, true);
    // Picked GIFs travel as the GIF service's own addresses; anything on this server must be
    // one of its uploads, by its stored name.
    const bool web = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    if (!web && !own_upload_address(url)) refuse("an attachment url must be http(s) or an uploaded file");
    json c = {{"url", url},
              {"name", frames::text(a, "name", 255, false)},
              {"content_type", frames::text(a, "content_type", 255, false)},
              {"size", 0}};
    // The size is the client's own claim. A missing, negative or non-integer value, such as 12.5,
    // leaves the 0 set above instead of refusing the frame.
    if (auto s = a.find("size"); s != a.end() && s->is_number_integer() && s->get<std::int64_t>() >= 0) {
      c["size"] = s->get<std::int64_t>();
    }
    out.push_back(std::move(c));
  }
  return out.dump();
}

// Builds each embed afresh from the keys it knows, so whatever else the client sent is dropped. A
// wrong shape refuses the whole message, while an unusable colour, font, size or address costs
// only that one value.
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
    // Colours run from 0 to 0xFFFFFF: 16777215 is kept, 16777216 becomes 0.
    c["color"] = (color != e.end() && color->is_number_integer() && color->get<std::int64_t>() >= 0 &&
                  color->get<std::int64_t>() <= 0xFFFFFF)
                     ? color->get<std::int64_t>()
                     : 0;
    auto pick = [&](const char* key, const std::set<std::string>& allowed, const char* dflt) {
      auto v = frames::text(e, key, 16, false);
      c[key] = allowed.count(v) ? v : dflt;
    };
    pick("font", fonts, "sans");
    pick("titleSize", sizes, "md");
    pick("bodySize", sizes, "md");
    for (auto [key, max] : {std::pair{"title", 256}, {"description", 4000}, {"url", 2048},
                            {"image", 2048}, {"footer", 2048}}) {
      // The presence test has to come first: e is const, and operator[] on a const json object
      // must not be given a key that is absent.
      if (e.contains(key) && !e[key].is_null()) c[key] = frames::text(e, key, max, false);
    }
    // An embed's link is only followed when clicked: a web address. Its picture is loaded by
    // everyone who sees it: one of our own uploads.
    if (c.contains("url")) {
      const auto& v = c["url"].get_ref<const std::string&>();
      // v refers to the string inside c, so it must not be read once the key is erased.
      if (v.rfind("https://", 0) != 0 && v.rfind("http://", 0) != 0 && !own_upload_address(v)) c.erase("url");
    }
    if (c.contains("image") && !own_upload_address(c["image"].get_ref<const std::string&>())) c.erase("image");
    out.push_back(std::move(c));
  }
  return out.dump();
}

}  // namespace

// Every check runs before the insert, so a refused frame stores nothing and reaches nobody. The
// sender gets no separate answer from here; the saved message goes out through fan_out.
void Gateway::op_message(const ConnPtr& conn, const Json& f) {
  const Id me = conn->user;
  const auto& v = view(*conn, frames::id(f, "channel_id"));
  if (!v.reachable) refuse("channel not found");
  // Points into the view remembered on the connection, not at a copy, so it holds only as long as
  // that entry is left alone; look up no other channel before the last use of ch.
  const ChannelRec* ch = &v.channel;
  if (ch->kind == "voice") refuse("voice channels have no text");
  // A direct conversation has no roles, so there a missing send right means the conversation is
  // closed, hence the two wordings.
  if (!(v.bits & perm::SEND_MESSAGES)) {
    if (!ch->server_id) refuse("you can no longer write in this conversation");
    refuse("you do not have permission to send messages in this channel");
  }
  NewMessage m;
  m.channel_id = ch->id;
  m.author_id = me;
  m.body = frames::text(f, "body", limits.max_body_chars, false);
  m.ciphertext = frames::ciphertext(f, limits.max_ciphertext_bytes);
  if (!ch->server_id && m.ciphertext) refuse("direct messages are not encrypted");
  // Plain text in an encrypted channel would be stored and shown to everyone in the clear.
  if (ch->e2ee && (!m.body.empty() || !m.ciphertext)) {
    refuse("this channel is end-to-end encrypted: send ciphertext only");
  }
  m.attachments_json = clean_attachments(f);
  m.embeds_json = clean_embeds(f);
  // A reply, thread or event reference does not count as content, which is why this can run before
  // they are read.
  if (m.body.empty() && !m.ciphertext && m.attachments_json == "[]" && m.embeds_json == "[]") {
    refuse("an empty message cannot be sent");
  }
  if (f.contains("reply_to") && !f["reply_to"].is_null()) {
    auto r = db_.messages().message(frames::id(f, "reply_to"), me);
    if (!r || r->channel_id != ch->id) refuse("the message replied to is not in this channel");
    m.reply_to = r->id;
  }
  if (f.contains("thread_root") && !f["thread_root"].is_null()) {
    auto r = db_.messages().message(frames::id(f, "thread_root"), me);
    if (!r || r->channel_id != ch->id) refuse("the thread is not in this channel");
    // Threads are one level deep: if message 7 has thread root 5, a new message may name 5 as its
    // root but not 7.
    if (r->thread_root) refuse("a thread reply cannot start a thread");
    m.thread_root = r->id;
  }
  if (f.contains("event_id") && !f["event_id"].is_null()) {
    auto e = db_.misc().event(frames::id(f, "event_id"));
    // Events belong to servers, so a direct conversation is turned away before its empty server_id
    // would be dereferenced.
    if (!e || !ch->server_id || e->server_id != *ch->server_id) refuse("event not found");
    m.event_id = e->id;
  }
  auto saved = db_.messages().insert_message(m);
  std::vector<Id> extra;
  // Members of a direct conversation may not be subscribed to it, so they are named explicitly.
  // For a server channel the list stays empty and only subscribers are reached.
  if (!ch->server_id) extra = db_.channels().conversation_members(ch->id);
  fan_out(ch->id, extra, frames::make({{"op", "message"}, {"message", to_json(saved)}}));
}

// Common first step of react, edit, delete and pin. An unknown message and one in an unreachable
// channel get the same answer, so the sender cannot learn that the latter exists.
Gateway::Target Gateway::target_of(Conn& conn, const Json& f) {
  auto msg = db_.messages().message(frames::id(f, "message_id"), conn.user);
  if (!msg) refuse("message not found");
  const auto& v = view(conn, msg->channel_id);
  if (!v.reachable) refuse("message not found");
  // Filled in the order of Target's fields, with copies of the message and channel. manage can be
  // true only in a server channel and closed only in a direct conversation, so handlers can test
  // either without asking which kind it is.
  Target t{*msg, v.channel, v.channel.server_id && (v.bits & perm::MANAGE_MESSAGES) != 0,
           !v.channel.server_id && !(v.bits & perm::SEND_MESSAGES), {}, {}};
  if (!t.channel.server_id) t.extra = db_.channels().conversation_members(t.channel.id);
  t.ids = {{"channel_id", id_json(t.channel.id)}, {"message_id", id_json(msg->id)}};
  return t;
}

void Gateway::op_react(const ConnPtr& conn, const Json& f) {
  auto t = target_of(*conn, f);
  if (t.closed) refuse("you can no longer write in this conversation");
  auto emoji = frames::text(f, "emoji", 64, true);
  // size() counts bytes, so 33 four-byte characters (132) are refused. The unsigned char matters:
  // where char is signed, the bytes of a UTF-8 emoji would be negative and pass for control
  // characters.
  if (emoji.empty() || emoji.size() > 128 ||
      std::any_of(emoji.begin(), emoji.end(), [](unsigned char c) { return c < 0x20; })) {
    refuse("not a valid emoji");
  }
  auto rm = f.find("remove");
  // Anything but a literal true means add.
  bool remove = rm != f.end() && rm->is_boolean() && rm->get<bool>();
  // The limit is on different emoji, not on reactions: with 20 present, another user may still
  // join one of them, but a 21st is refused. Removing skips the check.
  if (!remove && db_.messages().distinct_reactions(t.msg.id) >= 20) {
    bool exists = std::any_of(t.msg.reactions.begin(), t.msg.reactions.end(),
                              [&](const ReactionRec& r) { return r.emoji == emoji; });
    if (!exists) refuse("this message has too many different reactions");
  }
  auto [count, changed] = db_.messages().react(t.msg.id, conn->user, emoji, remove);
  // When nothing changed, no frame is sent to anyone.
  if (!changed) return;
  t.ids["op"] = "reaction";
  t.ids["emoji"] = emoji;
  t.ids["count"] = count;
  t.ids["user_id"] = id_json(conn->user);
  t.ids["removed"] = remove;
  fan_out(t.channel.id, t.extra, frames::make(t.ids));
}

void Gateway::op_delete(const ConnPtr& conn, const Json& f) {
  auto t = target_of(*conn, f);
  // closed is not consulted, so authors can still delete their own messages in a closed
  // conversation. manage is false there, so nobody else can.
  if (t.msg.author_id != conn->user && !t.manage) refuse("you can only delete your own messages");
  db_.messages().delete_message(t.msg.id);
  // t was copied before the delete, so the ids and recipients are still at hand.
  t.ids["op"] = "message_delete";
  fan_out(t.channel.id, t.extra, frames::make(t.ids));
}

void Gateway::op_edit(const ConnPtr& conn, const Json& f) {
  auto t = target_of(*conn, f);
  // Manage Messages does not help here: only the author may change the words.
  if (t.msg.author_id != conn->user) refuse("you can only edit your own messages");
  if (t.closed) refuse("you can no longer write in this conversation");
  auto body = frames::text(f, "body", limits.max_body_chars, false);
  auto cipher = frames::ciphertext(f, limits.max_ciphertext_bytes);
  if (!t.channel.server_id && cipher) refuse("direct messages are not encrypted");
  if (t.channel.e2ee && (!body.empty() || !cipher)) {
    refuse("this channel is end-to-end encrypted: send ciphertext only");
  }
  // Attachments and embeds are not part of an edit, so the stored ones decide whether an emptied
  // body still leaves something to show.
  if (body.empty() && !cipher && t.msg.attachments_json == "[]" && t.msg.embeds_json == "[]") {
    refuse("a message cannot be edited to nothing; delete it instead");
  }
  auto at = db_.messages().edit_message(t.msg.id, body, cipher);
  t.ids["op"] = "message_edit";
  t.ids["body"] = body;
  // Sent as null when there is none, so the key is present in every edit frame.
  t.ids["ciphertext"] = cipher ? json(*cipher) : json(nullptr);
  t.ids["edited_at"] = iso_time(at);
  fan_out(t.channel.id, t.extra, frames::make(t.ids));
}

void Gateway::op_pin(const ConnPtr& conn, const Json& f) {
  auto t = target_of(*conn, f);
  // In a direct conversation no right is needed: whoever can reach the message may pin it.
  if (t.channel.server_id && !t.manage) refuse("you need the Manage Messages permission to pin");
  auto p = f.find("pinned");
  // Unlike remove in op_react, this has no default; a missing or non-boolean value is refused.
  if (p == f.end() || !p->is_boolean()) refuse("pinned must be true or false");
  db_.messages().set_pinned(t.msg.id, p->get<bool>());
  t.ids["op"] = "message_pin";
  t.ids["pinned"] = p->get<bool>();
  fan_out(t.channel.id, t.extra, frames::make(t.ids));
}

}  // namespace tarnholm::server
