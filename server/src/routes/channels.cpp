// Channels of a server.
#include <set>
#include <tuple>

#include "api_common.hpp"
#include "routes/routes.hpp"
#include "text_checks.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// Serves the channel routes of a server. Each handler first resolves the caller, through member_of
// where the path holds a server id and through server_channel where it holds a channel id; all but
// the listing then demand Manage Channels. Bodies are checked in full before the first write, and
// the members are told after it. The listing leaves out channels the caller cannot view and adds
// what they may do in the others.
constexpr std::int64_t kMaxSlowmodeSeconds = 6 * 3600;

// A missing kind counts as text. The comparison is exact, so "Voice" gets a 400.
std::string check_kind(const json& b) {
  auto kind = opt_string(b, "kind", 16).value_or("text");
  if (kind != "text" && kind != "voice") fail(400, "kind must be \"text\" or \"voice\"");
  return kind;
}

// The body's `topic`: plain text of one line for the channel's header, null or blank to clear.
Opt check_topic(const json& b) {
  constexpr std::size_t kMaxTopic = 1024;
  auto topic = opt_string(b, "topic", kMaxTopic);
  if (!topic) return std::nullopt;
  // Runs on the untrimmed text, so a topic ending in a line break is refused, while "  hi  "
  // passes and becomes "hi" below.
  if (has_control_chars(*topic) || topic->find_first_of("\t\r\n") != std::string::npos) {
    fail(400, "topic must be one line of text");
  }
  auto t = trim(*topic);
  if (t.empty()) return std::nullopt;
  return t;
}

ApiResponse list_channels(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  json out = json::array();
  for (const auto& ch : c.api.db.channels().channels(ctx.server.id)) {
    if (!can_view(c.api.db, ctx.access, ch)) continue;
    auto j = to_json(ch);
    // Whether the caller may write (or, in a voice channel, speak) there: the page shows a
    // read-only composer instead of letting them type into a refusal.
    j["can_send"] = (channel_perms(c.api.db, ctx.access, ch) & perm::SEND_MESSAGES) != 0;
    out.push_back(std::move(j));
  }
  return ok_json(out);
}

ApiResponse create_channel(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  const auto& b = c.body();
  ChannelRec ch;
  ch.server_id = ctx.server.id;
  ch.name = need_string(b, "name", 1, 100);
  ch.kind = check_kind(b);
  // Needs ch.kind set first: a voice channel sent with e2ee true is created with it false, without
  // an error.
  ch.e2ee = opt_bool(b, "e2ee").value_or(false) && ch.kind == "text";
  ch.announcement = opt_bool(b, "announcement").value_or(false);
  ch.priority = opt_bool(b, "priority").value_or(false);
  ch.category_id = opt_id(b, "category_id");
  if (ch.category_id) {
    // The id comes from the body, so membership of ctx.server says nothing about it; without the
    // comparison a channel could be put under another server's category.
    auto cat = c.api.db.channels().category(*ch.category_id);
    if (!cat || cat->server_id != ctx.server.id) fail(400, "that category is not in this server");
  }
  // Channels the caller cannot view count too. At 499 one more is accepted, at 500 none.
  if (c.api.db.channels().channels(ctx.server.id).size() >= 500) fail(400, "this server has too many channels");
  auto made = c.api.db.channels().create_channel(ch);
  c.api.notifier.to_users(c.api.db.guilds().member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
  return ok_json(to_json(made), 201);
}

// Starts from the stored record and overwrites only the fields the body names, so the whole record
// can be written back without losing the others. The kind and e2ee cannot be changed here.
ApiResponse update_channel(Call& c) {
  ServerCtx ctx;
  auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  const auto& b = c.body();
  if (opt_string(b, "name", 100)) ch.name = need_string(b, "name", 1, 100);
  if (b.contains("role_ids")) ch.role_ids = check_role_ids(c.api, ctx, b);
  if (b.contains("slowmode_seconds")) {
    auto s = opt_int(b, "slowmode_seconds");
    // Both ends are allowed, and a null is refused, not read as 0. The message spells out 21600 by
    // hand, so it has to change along with kMaxSlowmodeSeconds.
    if (!s || *s < 0 || *s > kMaxSlowmodeSeconds) fail(400, "slowmode_seconds must be 0 to 21600 (six hours)");
    // A voice channel keeps 0 whatever was sent, but an out-of-range number is still refused for
    // it.
    ch.slowmode_seconds = ch.kind == "voice" ? 0 : *s;
  }
  // Checked before anything is written, so a refused topic leaves the other changes unmade too.
  std::optional<Opt> topic;
  // Two layers of optional keep three cases apart: no topic key leaves the outer one empty and the
  // topic untouched, null sets the outer one around an empty inner one and clears it, and "Hi"
  // fills both.
  if (b.contains("topic")) topic = check_topic(b);
  c.api.db.channels().update_channel(ch);
  if (topic) c.api.db.channels().set_channel_topic(ch.id, *topic);
  roles_changed(c.api, ctx.server.id);
  return ok_json(to_json(*c.api.db.channels().channel(ch.id)));
}

ApiResponse delete_channel(Call& c) {
  ServerCtx ctx;
  auto ch = server_channel(c.api, c.param_id(0), c.me.user, ctx);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  c.api.db.channels().delete_channel(ch.id);
  // Works from the copy read before the delete, which still has the id and kind once the row is
  // gone.
  if (ch.kind == "voice") c.api.notifier.channel_removed(ch.id);
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

ApiResponse reorder_channels(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  auto it = c.body().find("channels");
  if (it == c.body().end() || !it->is_array()) fail(400, "channels must be a list");
  // Both sets hold this server's ids only, so a channel can neither be taken from another server
  // nor moved into one.
  std::set<Id> mine, cats;
  for (const auto& ch : c.api.db.channels().channels(ctx.server.id)) mine.insert(ch.id);
  for (const auto& cat : c.api.db.channels().categories(ctx.server.id)) cats.insert(cat.id);
  std::vector<std::tuple<Id, std::optional<Id>, std::int64_t>> layout;
  for (const auto& e : *it) {
    if (!e.is_object()) fail(400, "each entry needs id, category_id and position");
    auto id = opt_id(e, "id");
    // May be empty: an entry without category_id is passed on as having no category, not as
    // staying where it is. A client has to repeat the category of a channel it only moves up or
    // down.
    auto cat = opt_id(e, "category_id");
    auto pos = opt_int(e, "position");
    if (!id || !pos) fail(400, "each entry needs id, category_id and position");
    if (!mine.count(*id)) fail(400, "a channel in the list is not in this server");
    if (cat && !cats.count(*cat)) fail(400, "a category in the list is not in this server");
    layout.emplace_back(*id, cat, *pos);
  }
  // Any channel named in the result turns the request into a 400, before the members are told of a
  // new layout.
  auto refused = c.api.db.channels().set_channel_layout(layout);
  if (!refused.empty()) fail(400, channels_kept_closed(c.api, refused, "moving out of the category"));
  // A channel that took its category's roles changes in the channel list too.
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

const RouteRow kRoutes[] = {
    {"GET", "/servers/{}/channels", Auth::user, nullptr, list_channels},
    {"POST", "/servers/{}/channels", Auth::user, nullptr, create_channel},
    {"PATCH", "/channels/{}", Auth::user, nullptr, update_channel},
    {"DELETE", "/channels/{}", Auth::user, nullptr, delete_channel},
    {"POST", "/servers/{}/channels/reorder", Auth::user, nullptr, reorder_channels},
};

}  // namespace

RouteTable routes_channels() { return kRoutes; }

}  // namespace tarnholm::server
