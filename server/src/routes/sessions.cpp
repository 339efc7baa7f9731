// The sign-ins of an account: signing out on the server, the list of sessions, ending one or all.
#include "api_common.hpp"
#include "crypto.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// A copied refresh token must stop working when its holder signs out, so signing out ends the
// session on the server rather than only forgetting the token. Whoever holds the token may end
// its session; an unknown or already ended token answers the same, so the route tells nothing.
ApiResponse sign_out(Call& c) {
  auto token = opt_string(c.body(), "refresh_token", 200);
  if (!token || token->empty()) fail(400, "refresh_token is required");
  if (auto ended = c.api.db.accounts().end_session_by_refresh(crypto::hex(crypto::sha256(*token)))) {
    c.api.notifier.sessions_ended(ended->first, ended->second);
  }
  return no_content();
}

// A list page large enough for any real person; older sessions past it still end with "all".
constexpr int kSessionListLimit = 200;

ApiResponse list_sessions(Call& c) {
  json out = json::array();
  for (const auto& s : c.api.db.accounts().sessions_of(c.me.user, kSessionListLimit)) {
    out.push_back({{"id", id_json(s.id)},
                   {"device", s.device},
                   {"address", s.address},
                   {"created_at", s.created_at},
                   {"last_used_at", s.last_used_at},
                   {"current", s.id == c.me.session}});
  }
  return ok_json({{"sessions", out}});
}

ApiResponse end_one_session(Call& c) {
  Id session = c.param_id(0);
  // Another account's session is answered like one that does not exist.
  if (!c.api.db.accounts().end_session(c.me.user, session)) fail(404, "no such session");
  c.api.notifier.sessions_ended(c.me.user, session);
  return no_content();
}

// Signing out everywhere includes this sign-in: its client signs out too.
ApiResponse end_all_sessions(Call& c) {
  c.api.db.accounts().end_sessions(c.me.user, 0);
  c.api.notifier.sessions_ended(c.me.user, 0);
  return no_content();
}

const RouteRow kRoutes[] = {
    {"POST", "/auth/logout", Auth::open, nullptr, sign_out},
    {"GET", "/auth/sessions", Auth::user, nullptr, list_sessions},
    {"DELETE", "/auth/sessions", Auth::user, nullptr, end_all_sessions},
    {"DELETE", "/auth/sessions/{}", Auth::user, nullptr, end_one_session},
};

}  // namespace

RouteTable routes_sessions() { return kRoutes; }

}  // namespace tarnholm::server
