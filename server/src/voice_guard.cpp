/*
 * Compares the occupants the media server reports with the rights held in the database and
 * corrects the differences. Rooms to check are queued by name, each audit is posted to the
 * executor, and the list that comes back is settled person by person with further calls. Those
 * calls pass no callback, so their outcome is only logged. Handlers hold a bare pointer to the
 * guard, which must therefore outlive the work it has posted.
 */
#include "voice_guard.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <iostream>

#include "outbound.hpp"
#include "voice_rights.hpp"

namespace tarnholm::server {
using json = nlohmann::json;

namespace {

// Tries the snake_case key, then the camelCase one; a value that is not a boolean is passed over,
// and finding neither counts as false.
bool flag(const json& obj, const char* snake, const char* camel) {
  if (!obj.is_object()) return false;
  for (const char* k : {snake, camel}) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

}  // namespace

VoiceGuard::VoiceGuard(Storage& db, const Config& cfg, boost::asio::any_io_executor ex)
    : db_(db), cfg_(cfg), ex_(std::move(ex)) {}

void VoiceGuard::audit_server(Id server) {
  // The priority room is listed before the database is read, so it is audited even when reading
  // the channels throws.
  std::vector<std::string> rooms{"priority-" + std::to_string(server)};
  try {
    for (const auto& ch : db_.channels().channels(server)) {
      if (ch.kind == "voice") rooms.push_back(std::to_string(ch.id));
    }
  } catch (const std::exception& e) {
    std::cerr << "voice rights: cannot list the channels of server " << server << ": " << e.what()
              << "\n";
  }
  audit_rooms(rooms);
}

void VoiceGuard::audit_rooms(const std::vector<std::string>& rooms) {
  if (!parse_http_url(cfg_.media_url) || cfg_.livekit_key.empty() || cfg_.livekit_secret.empty())
    return;
  for (const auto& room : rooms) {
    {
      std::lock_guard lock(mu_);
      // insert reports false when the room is already waiting; that pending audit will read the
      // newer rights anyway.
      if (!queued_.insert(room).second) continue;
    }
    asio::post(ex_, [this, room] { audit(room); });
  }
}

void VoiceGuard::audit(const std::string& room) {
  {
    std::lock_guard lock(mu_);
    // The name is freed before the listing is requested. A change arriving while the answer is
    // under way can then queue another audit; freed later, that change would be skipped.
    queued_.erase(room);
  }
  call("ListParticipants", room, json{{"room", room}}.dump(),
       [this, room](int status, const std::string& body) {
         if (status != 200) return;
         try {
           settle(room, body);
         } catch (const std::exception& e) {
           std::cerr << "voice rights: room " << room << " not rechecked: " << e.what() << "\n";
         }
       });
}

void VoiceGuard::settle(const std::string& room, const std::string& body) {
  json in = json::parse(body, nullptr, false);
  if (!in.is_object() || !in.contains("participants") || !in["participants"].is_array()) return;
  for (const auto& p : in["participants"]) {
    if (!p.is_object() || !p.contains("identity") || !p["identity"].is_string()) continue;
    std::string identity = p["identity"].get<std::string>();
    // Our tokens name users by id; any other identity has no rights here.
    Id user = 0;
    auto [end, ec] = std::from_chars(identity.data(), identity.data() + identity.size(), user);
    // The whole identity must be a number: "42" gives 42, while "42x" stops early and becomes 0,
    // which gets no grant and leads to removal.
    if (ec != std::errc() || end != identity.data() + identity.size()) user = 0;
    auto grant = user > 0 ? voice_grant(db_, user, room) : std::nullopt;
    if (!grant) {
      call("RemoveParticipant", room,
           json{{"room", room},
                {"identity", identity},
                {"revoke_token_ts", std::to_string(now_ms() / 1000)}}
               .dump(),
           nullptr);
      continue;
    }
    // A participant without a permission object reads as not publishing, so one who may publish
    // gets an update.
    const json perm = p.contains("permission") ? p["permission"] : json::object();
    bool publishing = flag(perm, "can_publish", "canPublish");
    // Only the publish right is compared; the other two are sent as true, matching what room_token
    // grants.
    if (publishing != grant->can_publish) {
      call("UpdateParticipant", room,
           json{{"room", room},
                {"identity", identity},
                {"permission",
                 {{"can_publish", grant->can_publish},
                  {"can_subscribe", true},
                  {"can_publish_data", true}}}}
               .dump(),
           nullptr);
    }
  }
}

// Posts one JSON request to the room service. `done` runs for whatever status is answered, but not
// when the URL does not parse or the exchange itself fails.
void VoiceGuard::call(const std::string& method, const std::string& room, const std::string& body,
                      std::function<void(int, const std::string&)> done) {
  auto url = parse_http_url(cfg_.media_url);
  if (!url) return;
  Request req{http::verb::post, url->base + "/twirp/livekit.RoomService/" + method, 11};
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Bearer " + room_admin_token(cfg_, room));
  req.body() = body;
  OutboundLimits limits;
  limits.connect = std::chrono::seconds(5);
  limits.first_byte = limits.idle = std::chrono::seconds(10);
  limits.max_body = 4 << 20;
  // The handler owns copies of the method, room and callback because the caller's references may
  // be gone when the answer arrives.
  async_exchange(ex_, *url, std::move(req), limits,
                 [method, room, done = std::move(done)](OutboundResult r) {
                   if (r.ec) {
                     std::cerr << "room service " << method << " for room " << room
                               << " failed: " << r.why << "\n";
                     return;
                   }
                   int status = r.res.result_int();
                   // Someone who already left is not a failure.
                   if (status != 200 && !(status == 404 && method != "ListParticipants")) {
                     std::cerr << "room service " << method << " for room " << room << " answered "
                               << status << "\n";
                   }
                   if (done) done(status, r.res.body());
                 });
}

}  // namespace tarnholm::server
