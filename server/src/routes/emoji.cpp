// Custom emoji of a server.
#include <algorithm>

#include "api_common.hpp"
#include "image_address.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// Lists, adds and deletes the custom emoji of a server. Any member may list them, while adding and
// deleting demand Manage Server and send a frame to all members afterwards.
ApiResponse list_emoji(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  json out = json::array();
  for (const auto& e : c.api.db.guilds().emoji(ctx.server.id)) {
    // An emoji saved before addresses were held to our own uploads has no picture to show.
    if (!own_upload_address(e.url)) continue;
    out.push_back({{"id", id_json(e.id)}, {"name", e.name}, {"url", e.url}});
  }
  return ok_json(out);
}

ApiResponse add_emoji(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_SERVER, "Manage Server");
  const auto& b = c.body();
  // A missing name becomes empty and fails the length test below, so it needs no error of its own.
  auto name = opt_string(b, "name", 32).value_or("");
  if (name.size() < 2 || name.size() > 32 ||
      !std::all_of(name.begin(), name.end(), [](char ch) {
        // Compares single bytes, so capitals and accented letters fail: "ok_1" passes, "Ok" does
        // not. As only ASCII gets through, the size in bytes is also the number of characters.
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
      })) {
    fail(400, "an emoji name is 2 to 32 characters of a-z, 0-9 and _");
  }
  auto url = opt_url(b, "url");
  if (!url || url->empty()) fail(400, "url is required");
  if (c.api.db.guilds().emoji(ctx.server.id).size() >= 500) fail(400, "this server has too many emoji");
  auto id = c.api.db.guilds().add_emoji(ctx.server.id, name, *url);
  // An empty id means the name is taken; the insert itself reports this, so there is no lookup
  // beforehand.
  if (!id) fail(409, "an emoji with that name exists already");
  c.api.notifier.to_users(c.api.db.guilds().member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
  return ok_json({{"id", id_json(*id)}, {"name", name}, {"url", *url}}, 201);
}

ApiResponse delete_emoji(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_SERVER, "Manage Server");
  // Parameter 1 is the second {} of the path. The server id goes along because the right was
  // checked for that server alone.
  if (!c.api.db.guilds().delete_emoji(ctx.server.id, c.param_id(1))) fail(404, "emoji not found");
  c.api.notifier.to_users(c.api.db.guilds().member_ids(ctx.server.id), frame_roles_changed(ctx.server.id));
  return no_content();
}

const RouteRow kRoutes[] = {
    {"GET", "/servers/{}/emoji", Auth::user, nullptr, list_emoji},
    {"POST", "/servers/{}/emoji", Auth::user, nullptr, add_emoji},
    {"DELETE", "/servers/{}/emoji/{}", Auth::user, nullptr, delete_emoji},
};

}  // namespace

RouteTable routes_emoji() { return kRoutes; }

}  // namespace tarnholm::server
