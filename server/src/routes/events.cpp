// Server events and sign-ups.
#include "api_common.hpp"
#include "text_checks.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// An event has a start and no end; it is taken to be over this long after it began, and only
// events not over yet count toward the server's cap, so a server's past never blocks its future.
constexpr std::int64_t kEventRunsMs = 12 * 3600 * 1000;

json event_json(const EventRec& e) {
  return {{"id", id_json(e.id)},
          {"server_id", id_json(e.server_id)},
          {"title", e.title},
          {"kind", e.kind},
          {"starts_at", e.starts_at},
          {"description", e.description ? json(*e.description) : json(nullptr)}};
}

ApiResponse create_event(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::MANAGE_EVENTS, "Manage Events");
  const auto& b = c.body();
  if (c.api.db.misc().event_count_since(ctx.server.id, now_ms() - kEventRunsMs) >= c.api.cfg.max_events) {
    fail(400, "this server already has " + std::to_string(c.api.cfg.max_events) + " events, its limit");
  }
  EventRec e;
  e.server_id = ctx.server.id;
  e.creator_id = c.me.user;
  e.title = need_string(b, "title", 1, 120);
  e.kind = need_string(b, "kind", 1, 32);
  e.starts_at = need_string(b, "starts_at", 10, 40);
  if (!is_iso_time(e.starts_at)) fail(400, "starts_at must be an ISO-8601 time");
  if (auto d = opt_string(b, "description", 2000)) {
    auto t = trim(*d);
    if (!t.empty()) e.description = t;
  }
  return ok_json(event_json(c.api.db.misc().create_event(e)), 201);
}

ApiResponse sign_up(Call& c) {
  auto e = c.api.db.misc().event(c.param_id(0));
  if (!e) fail(404, "event not found");
  member_of(c.api, e->server_id, c.me.user, "event not found");
  const auto& b = c.body();
  auto status = opt_string(b, "status", 8).value_or("");
  if (status != "yes" && status != "maybe" && status != "no") {
    fail(400, "status must be \"yes\", \"maybe\" or \"no\"");
  }
  auto slot = opt_string(b, "role_slot", 8);
  if (slot && *slot != "tank" && *slot != "healer" && *slot != "dps") {
    fail(400, "role_slot must be \"tank\", \"healer\", \"dps\" or null");
  }
  c.api.db.misc().sign_up(e->id, c.me.user, status, slot);
  // Sign-up cards live in the server's text channels: whoever reads one of them re-reads the
  // list. Only the event id travels; the list itself is read with the member check above.
  auto frame = json{{"op", "event_signup"}, {"event_id", id_json(e->id)}}.dump();
  for (const auto& ch : c.api.db.channels().channels(e->server_id)) {
    if (ch.kind != "voice") c.api.notifier.to_channel(ch.id, frame);
  }
  return no_content();
}

ApiResponse list_signups(Call& c) {
  auto e = c.api.db.misc().event(c.param_id(0));
  if (!e) fail(404, "event not found");
  member_of(c.api, e->server_id, c.me.user, "event not found");
  json out = json::array();
  for (const auto& s : c.api.db.misc().signups(e->id)) {
    out.push_back({{"display_name", s.display_name},
                   {"status", s.status},
                   {"role_slot", s.role_slot ? json(*s.role_slot) : json(nullptr)}});
  }
  return ok_json(out);
}

const RouteRow kRoutes[] = {
    {"POST", "/servers/{}/events", Auth::user, nullptr, create_event},
    {"POST", "/events/{}/signup", Auth::user, nullptr, sign_up},
    {"GET", "/events/{}/signups", Auth::user, nullptr, list_signups},
};

}  // namespace

RouteTable routes_events() { return kRoutes; }

}  // namespace tarnholm::server
