/*
 * Decides from the database who may sit in a media room, and signs or rechecks the tokens that
 * carry the decision. voice_grant is the single rule: the recheck calls it with the user and room
 * read from a token and compares the result with what the token claims. Tokens for users and for
 * the room service share one secret and are told apart by the roomAdmin claim.
 */
#include "voice_rights.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "access.hpp"
#include "crypto.hpp"

namespace tarnholm::server {
using json = nlohmann::json;

namespace {

// Accepts a whole positive number only: "12" gives 12, while "", "12a", "0", "-3" and a value too
// large for Id give nothing.
std::optional<Id> parse_id(std::string_view text) {
  Id v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<VoiceGrant> voice_grant(Storage& db, Id user, std::string_view room) {
  constexpr std::string_view kPriority = "priority-";
  // substr clamps to the text's length, so a name shorter than the prefix simply fails to match.
  if (room.substr(0, kPriority.size()) == kPriority) {
    auto server_id = parse_id(room.substr(kPriority.size()));
    if (!server_id) return std::nullopt;
    auto server = db.guilds().server(*server_id);
    if (!server) return std::nullopt;
    auto a = access_for(db, *server, user);
    if (!a.has(perm::PRIORITY_SPEAKER)) return std::nullopt;
    return VoiceGrant{true, true};
  }
  auto channel_id = parse_id(room);
  if (!channel_id) return std::nullopt;
  auto ch = db.channels().channel(*channel_id);
  if (!ch || ch->kind != "voice" || !ch->server_id) return std::nullopt;
  auto server = db.guilds().server(*ch->server_id);
  if (!server) return std::nullopt;
  auto a = access_for(db, *server, user);
  if (!a.member || !can_view(db, a, *ch)) return std::nullopt;
  VoiceGrant g;
  // Speaking follows the channel's own SEND_MESSAGES bit, whereas priority is asked of the
  // server-wide access.
  g.can_publish = (channel_perms(db, a, *ch) & perm::SEND_MESSAGES) != 0;
  g.priority = a.has(perm::PRIORITY_SPEAKER);
  return g;
}

std::string room_token(const Config& cfg, Id user, const std::string& name, const std::string& room,
                       const VoiceGrant& grant) {
  auto now = now_ms() / 1000;
  // Issued at second 1000, a token is valid from 990, leaving room for clocks that differ
  // slightly, until 1300. The random part of jti keeps two tokens of the same second distinct.
  json claims = {{"iss", cfg.livekit_key},
                 {"sub", std::to_string(user)},
                 {"name", name},
                 {"nbf", now - 10},
                 {"iat", now},
                 {"exp", now + kRoomTokenSeconds},
                 {"jti", std::to_string(user) + "-" + crypto::random_token(8)},
                 {"metadata", json{{"priority", grant.priority}}.dump()},
                 {"video",
                  {{"room", room},
                   {"roomJoin", true},
                   {"canPublish", grant.can_publish},
                   {"canSubscribe", true},
                   {"canPublishData", true},
                   {"canUpdateOwnMetadata", false}}}};
  return crypto::jwt_sign(cfg.livekit_secret, claims.dump());
}

std::string room_admin_token(const Config& cfg, const std::string& room) {
  auto now = now_ms() / 1000;
  json claims = {{"iss", cfg.livekit_key}, {"sub", "tarnholm-server"},
                 {"nbf", now - 10},        {"iat", now},
                 {"exp", now + 60},        {"video", {{"room", room}, {"roomAdmin", true}}}};
  return crypto::jwt_sign(cfg.livekit_secret, claims.dump());
}

namespace {

bool still_good(const Config& cfg, Storage& db, std::string_view token) {
  if (cfg.livekit_secret.empty()) return true;
  auto text = crypto::jwt_verify(cfg.livekit_secret, token);
  // A token our secret does not verify is passed on for the media server to judge.
  if (!text) return true;
  json claims = json::parse(*text, nullptr, false);
  if (!claims.is_object()) return false;
  auto video = claims.find("video");
  auto sub = claims.find("sub");
  if (video == claims.end() || !video->is_object() || sub == claims.end() || !sub->is_string())
    return false;
  // This must come before the subject is parsed: the admin token's subject is a name, not a user
  // id, and would be refused.
  if (video->value("roomAdmin", false)) return true;  // ours, for the room service: not a seat
  auto user = parse_id(sub->get<std::string>());
  auto room = video->find("room");
  if (!user || room == video->end() || !room->is_string()) return false;
  auto grant = voice_grant(db, *user, room->get<std::string>());
  if (!grant) return false;
  // A token may claim less than the grant but not more: canPublish true against a grant without it
  // fails, canPublish false passes. A missing claim counts as true.
  return grant->can_publish || !video->value("canPublish", true);
}

}  // namespace

bool room_token_still_good(const Config& cfg, Storage& db, std::string_view token) {
  try {
    return still_good(cfg, db, token);
  } catch (const std::exception&) {
    return false;  // claims of a shape we never sign, or the database failing: not let in
  }
}

}  // namespace tarnholm::server
