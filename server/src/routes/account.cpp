// The signed-in user's own account.
#include "api_common.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

ApiResponse get_me(Call& c) {
  return ok_json(to_json(me_or_401(c.api, c.me.user)));
}

ApiResponse update_me(Call& c) {
  const auto& b = c.body();
  Opt display;
  if (opt_string(b, "display_name", 64)) display = need_string(b, "display_name", 1, 64);
  auto avatar = opt_url(b, "avatar_url");
  auto banner = opt_url(b, "card_banner_url");
  auto lang = check_language(b);
  c.api.db.accounts().update_profile(c.me.user, display, avatar, banner, lang);
  return ok_json(to_json(me_or_401(c.api, c.me.user)));
}

const RouteRow kRoutes[] = {
    {"GET", "/auth/me", Auth::user, nullptr, get_me},
    {"PATCH", "/auth/me", Auth::user, nullptr, update_me},
};

}  // namespace

RouteTable routes_account() { return kRoutes; }

}  // namespace tarnholm::server
