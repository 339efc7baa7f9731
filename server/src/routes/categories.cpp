// Channel categories of a server.
#include <algorithm>
#include <set>

#include "api_common.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// Serves the category routes of a server. Routes whose path holds a server id find the caller
// through member_of, while those holding a category id go through category_ctx, which learns the
// server from the stored category, fills the caller's ctx and demands Manage Channels. The
// handlers count on fail not returning, since they go on to use the value just tested. After a
// write, the members are told, either by a frame sent to each of them or through roles_changed.
CategoryRec category_ctx(Call& c, ServerCtx& ctx) {
  auto cat = c.api.db.channels().category(c.param_id(0));
  if (!cat) fail(404, "category not found");
  // A non-member gets the same text as for an id that does not exist, so the message does not tell
  // them that the category is there.
  ctx = member_of(c.api, cat->server_id, c.me.user, "category not found");
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  return *cat;
}

ApiResponse list_categories(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  json out = json::array();
  for (const auto& cat : c.api.db.channels().categories(ctx.server.id)) {
    if (can_view_category(ctx.access, cat)) out.push_back(to_json(cat));
  }
  return ok_json(out);
}

ApiResponse create_category(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  auto name = need_string(c.body(), "name", 1, 100);
  // Counts the server's categories unfiltered, so ones hidden from the caller use up the limit
  // too. With a limit of 50, the 50th is accepted and the 51st refused.
  if (c.api.db.channels().categories(ctx.server.id).size() >= static_cast<std::size_t>(c.api.cfg.max_categories)) {
    fail(400, "this server already has " + std::to_string(c.api.cfg.max_categories) +
                  " categories, its limit; delete one first");
  }
  auto cat = c.api.db.channels().create_category(ctx.server.id, name);
  c.api.notifier.to_users(c.api.db.guilds().member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
  return ok_json(to_json(cat), 201);
}

ApiResponse update_category(Call& c) {
  ServerCtx ctx;
  auto cat = category_ctx(c, ctx);
  const auto& b = c.body();
  // The first call only tells whether a name was sent; the second holds it to at least one
  // character. Without a name the stored one stays.
  if (opt_string(b, "name", 100)) cat.name = need_string(b, "name", 1, 100);
  // Tests for the key, not for a filled list, so leaving role_ids out keeps the present roles.
  if (b.contains("role_ids")) {
    auto roles = check_role_ids(c.api, ctx, b);
    // Opening a category opens its channels: only someone who sees all of them may.
    if (gate_widens(cat.role_ids, roles)) {
      // Judged while cat still holds its old roles, so the new ones must not be assigned before
      // this. Once one channel in the category is hidden from the caller, sees_all stays false and
      // can_view is not called for the rest.
      bool sees_all = can_view_category(ctx.access, cat);
      for (const auto& ch : c.api.db.channels().channels(ctx.server.id)) {
        if (sees_all && ch.category_id == cat.id) sees_all = can_view(c.api.db, ctx.access, ch);
      }
      if (!sees_all) fail(403, "you can only open a category whose channels you can all see");
    }
    cat.role_ids = std::move(roles);
  }
  c.api.db.channels().update_category(cat);
  roles_changed(c.api, ctx.server.id);
  return ok_json(to_json(*c.api.db.channels().category(cat.id)));
}

ApiResponse delete_category(Call& c) {
  ServerCtx ctx;
  auto cat = category_ctx(c, ctx);
  // The result names the channels that stand in the way; if there are any, the request ends in 400
  // and no change is announced.
  auto refused = c.api.db.channels().delete_category(cat.id);
  if (!refused.empty()) fail(400, channels_kept_closed(c.api, refused, "deleting the category"));
  roles_changed(c.api, ctx.server.id);
  return no_content();
}

ApiResponse reorder_categories(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_CHANNELS, "Manage Channels");
  auto it = c.body().find("categories");
  if (it == c.body().end() || !it->is_array()) fail(400, "categories must be a list");
  // Each entry is checked against this set before the single write below, so a foreign id in third
  // place also keeps the first two from being moved. The list need not name every category.
  std::set<Id> cats;
  for (const auto& cat : c.api.db.channels().categories(ctx.server.id)) cats.insert(cat.id);
  std::vector<std::pair<Id, std::int64_t>> positions;
  for (const auto& e : *it) {
    if (!e.is_object()) fail(400, "each entry needs id and position");
    auto id = opt_id(e, "id");
    auto pos = opt_int(e, "position");
    if (!id || !pos) fail(400, "each entry needs id and position");
    if (!cats.count(*id)) fail(400, "a category in the list is not in this server");
    positions.emplace_back(*id, *pos);
  }
  c.api.db.channels().set_category_positions(positions);
  c.api.notifier.to_users(c.api.db.guilds().member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
  return no_content();
}

const RouteRow kRoutes[] = {
    {"GET", "/servers/{}/categories", Auth::user, nullptr, list_categories},
    {"POST", "/servers/{}/categories", Auth::user, nullptr, create_category},
    {"PATCH", "/categories/{}", Auth::user, nullptr, update_category},
    {"DELETE", "/categories/{}", Auth::user, nullptr, delete_category},
    {"POST", "/servers/{}/categories/reorder", Auth::user, nullptr, reorder_categories},
};

}  // namespace

RouteTable routes_categories() { return kRoutes; }

}  // namespace tarnholm::server
