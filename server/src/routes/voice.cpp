// Room tokens for the media server.
#include "api_common.hpp"
#include "crypto.hpp"
#include "routes/routes.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

std::string livekit_token(const Config& cfg, Id user, const std::string& name,
                          const std::string& room, bool can_publish, bool priority) {
  auto now = now_ms() / 1000;
  json claims = {{"iss", cfg.livekit_key},
                 {"sub", std::to_string(user)},
                 {"name", name},
                 {"nbf", now - 10},
                 {"iat", now},
                 {"exp", now + 6 * 3600},
                 {"jti", std::to_string(user) + "-" + crypto::random_token(8)},
                 {"metadata", json{{"priority", priority}}.dump()},
                 {"video",
                  {{"room", room},
                   {"roomJoin", true},
                   {"canPublish", can_publish},
                   {"canSubscribe", true},
                   {"canPublishData", true}}}};
  return crypto::jwt_sign(cfg.livekit_secret, claims.dump());
}

void require_voice_config(const Config& cfg) {
  if (cfg.livekit_key.empty() || cfg.livekit_secret.empty()) {
    fail(503, "voice is not set up on this server");
  }
}

ApiResponse voice_token(Call& c) {
  auto ctx = visible_channel(c.api, c.param_id(0), c.me.user);
  if (ctx.channel.kind != "voice" || !ctx.access) fail(400, "that is not a voice channel");
  require_voice_config(c.api.cfg);
  auto u = c.api.db.accounts().user_by_id(c.me.user);
  if (!u) fail(401, "session expired; sign in again");
  auto bits = channel_perms(c.api.db, *ctx.access, ctx.channel);
  bool can_publish = (bits & perm::SEND_MESSAGES) != 0;
  bool priority = ctx.access->has(perm::PRIORITY_SPEAKER);
  return ok_json({{"token", livekit_token(c.api.cfg, u->id, u->display_name,
                                          std::to_string(ctx.channel.id), can_publish, priority)},
                  {"can_publish", can_publish},
                  {"room", std::to_string(ctx.channel.id)}});
}

ApiResponse priority_token(Call& c) {
  auto ctx = member_of(c.api, c.param_id(0), c.me.user);
  require(ctx.access, perm::PRIORITY_SPEAKER, "Priority Speaker");
  require_voice_config(c.api.cfg);
  auto u = c.api.db.accounts().user_by_id(c.me.user);
  if (!u) fail(401, "session expired; sign in again");
  std::string room = "priority-" + std::to_string(ctx.server.id);
  return ok_json({{"token", livekit_token(c.api.cfg, u->id, u->display_name, room, true, true)},
                  {"room", room}});
}

const RouteRow kRoutes[] = {
    {"POST", "/channels/{}/voice-token", Auth::user, nullptr, voice_token},
    {"POST", "/servers/{}/priority-token", Auth::user, nullptr, priority_token},
};

}  // namespace

RouteTable routes_voice() { return kRoutes; }

}  // namespace tarnholm::server
