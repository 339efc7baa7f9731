// Other people, as far as the caller already meets them.
#include "api_common.hpp"
#include "image_address.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

ApiResponse get_user(Call& c) {
  // Only people the caller already meets (a shared server or conversation) can be looked up,
  // so ids cannot be walked to list every account.
  Id id = c.param_id(0);
  auto u = c.api.db.accounts().user_by_id(id);
  if (!u || (id != c.me.user && !meets(c.api, c.me.user, id))) fail(404, "user not found");
  return ok_json({{"id", id_json(u->id)},
                  {"username", u->username},
                  {"display_name", u->display_name},
                  {"avatar_url", shown_image(u->avatar_url) ? json(*u->avatar_url) : json(nullptr)},
                  {"card_banner_url", u->card_banner_url ? json(*u->card_banner_url) : json(nullptr)},
                  {"mutual_servers", c.api.db.guilds().mutual_servers(c.me.user, u->id)}});
}

const RouteRow kRoutes[] = {
    {"GET", "/users/{}", Auth::user, nullptr, get_user},
};

}  // namespace

RouteTable routes_users() { return kRoutes; }

}  // namespace tarnholm::server
