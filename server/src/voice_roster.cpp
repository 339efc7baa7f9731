/*
 * Keeps two in-memory maps that mirror each other, occupants by channel and channel by user, and
 * builds the JSON that shows them to clients. Every change updates both maps under one mutex, and
 * a channel whose last seat goes is dropped from the map. The methods that need the database copy
 * the seats under the lock and query outside it, so a slow query does not hold up joins and
 * leaves.
 */
#include "voice_roster.hpp"

#include <algorithm>
#include <set>

#include "access.hpp"
#include "api_common.hpp"

namespace tarnholm::server {

VoiceRoster::Joined VoiceRoster::join(Id user, Id channel, const std::string& name, const Opt& avatar,
                                      std::uint64_t conn, std::uint64_t owner) {
  std::lock_guard lock(mu_);
  Joined out;
  if (auto it = channel_of_.find(user); it != channel_of_.end()) {
    auto& list = seats_[it->second];
    // Joining the same channel again only hands the seat to the new connection. The stored name
    // and avatar stay, and `changed` remains false.
    if (it->second == channel) {
      for (auto& s : list) {
        if (s.user == user) {
          s.conn = conn;
          s.owner = owner;
        }
      }
      return out;
    }
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Seat& s) { return s.user == user; }), list.end());
    out.left = it->second;
    // `list` refers into this map entry, so the erase has to be its last use.
    if (list.empty()) seats_.erase(it->second);
  }
  seats_[channel].push_back({user, name, avatar, conn, owner});
  channel_of_[user] = channel;
  out.changed = true;
  return out;
}

Id VoiceRoster::leave(Id user, std::uint64_t conn_only, Id only_channel, std::uint64_t owner) {
  std::lock_guard lock(mu_);
  auto it = channel_of_.find(user);
  if (it == channel_of_.end()) return 0;
  Id channel = it->second;
  if (only_channel && channel != only_channel) return 0;
  auto& list = seats_[channel];
  auto e = std::find_if(list.begin(), list.end(), [&](const Seat& s) { return s.user == user; });
  // Suppose a user's seat has passed from connection 5 to connection 9. When 5 closes late, the
  // numbers differ and the seat stays. The owner is compared too, so equal connection numbers from
  // two processes are not confused.
  if (e == list.end() || (conn_only && (e->conn != conn_only || e->owner != owner))) return 0;
  list.erase(e);
  if (list.empty()) seats_.erase(channel);
  channel_of_.erase(it);
  return channel;
}

Id VoiceRoster::channel_of(Id user) {
  std::lock_guard lock(mu_);
  auto it = channel_of_.find(user);
  return it == channel_of_.end() ? 0 : it->second;
}

std::vector<Id> VoiceRoster::occupants(Id channel) {
  std::lock_guard lock(mu_);
  std::vector<Id> out;
  if (auto it = seats_.find(channel); it != seats_.end()) {
    for (const auto& s : it->second) out.push_back(s.user);
  }
  return out;
}

std::vector<std::pair<Id, VoiceRoster::Seat>> VoiceRoster::held_by(std::uint64_t owner) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<Id, Seat>> out;
  for (const auto& [channel, list] : seats_) {
    for (const auto& s : list) {
      if (s.owner == owner) out.emplace_back(channel, s);
    }
  }
  return out;
}

// Works in two passes: first it removes every seat of this owner from both maps, then it adds the
// reported ones. Channels touched by either pass are collected in a set, so the answer is sorted
// and free of duplicates.
std::vector<Id> VoiceRoster::replace_held(std::uint64_t owner, const std::vector<std::pair<Id, Seat>>& seats) {
  std::lock_guard lock(mu_);
  std::set<Id> changed;
  for (auto it = seats_.begin(); it != seats_.end();) {
    std::vector<Seat> kept;
    for (auto& s : it->second) {
      if (s.owner != owner) {
        kept.push_back(std::move(s));
        continue;
      }
      channel_of_.erase(s.user);
      changed.insert(it->first);
    }
    it->second = std::move(kept);
    // erase returns the next iterator, which keeps the loop valid while emptied channels are
    // removed.
    it = it->second.empty() ? seats_.erase(it) : std::next(it);
  }
  for (const auto& [channel, seat] : seats) {
    // One seat per account: a seat another process reported later wins over this older one.
    if (channel_of_.count(seat.user)) continue;
    seats_[channel].push_back(seat);
    // The seat is stamped with the owner given in the call, whatever owner the reported seat
    // carried.
    seats_[channel].back().owner = owner;
    channel_of_[seat.user] = channel;
    changed.insert(channel);
  }
  // A channel whose seats came back unchanged still counts: this happens once per start or lost
  // link, and one more presence frame is cheaper than comparing.
  return {changed.begin(), changed.end()};
}

nlohmann::json VoiceRoster::occupants_json(const std::vector<Seat>& seats) {
  json users = json::array();
  for (const auto& s : seats) {
    users.push_back({{"user_id", id_json(s.user)},
                     {"name", s.name},
                     {"avatar_url", s.avatar ? json(*s.avatar) : json(nullptr)}});
  }
  return users;
}

std::optional<VoiceRoster::Presence> VoiceRoster::presence(Id channel) {
  auto ch = db_.channels().channel(channel);
  if (!ch || !ch->server_id) return std::nullopt;
  json users;
  {
    std::lock_guard lock(mu_);
    auto it = seats_.find(channel);
    // A channel with nobody in it yields an empty list rather than no frame, so clients can learn
    // that the last occupant left.
    users = occupants_json(it == seats_.end() ? std::vector<Seat>{} : it->second);
  }
  auto srv = db_.guilds().server(*ch->server_id);
  if (!srv) return std::nullopt;
  return Presence{{{"op", "voice_presence"}, {"channel_id", id_json(channel)}, {"users", users}}, *srv, *ch};
}

bool VoiceRoster::sees(const ServerRec& server, const ChannelRec& channel, Id user) {
  return can_view(db_, access_for(db_, server, user), channel);
}

nlohmann::json VoiceRoster::state_for(Id user) {
  std::map<Id, std::vector<Seat>> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = seats_;
  }
  json channels = json::object();
  // Access is worked out once per server and reused for its other channels; an empty entry records
  // that the server was not found.
  std::map<Id, std::optional<Access>> servers;
  for (auto& [cid, list] : snapshot) {
    auto ch = db_.channels().channel(cid);
    if (!ch || !ch->server_id) continue;
    auto it = servers.find(*ch->server_id);
    if (it == servers.end()) {
      auto s = db_.guilds().server(*ch->server_id);
      it = servers.emplace(*ch->server_id, s ? std::optional<Access>(access_for(db_, *s, user)) : std::nullopt).first;
    }
    if (!it->second || !can_view(db_, *it->second, *ch)) continue;
    channels[std::to_string(cid)] = occupants_json(list);
  }
  return channels;
}

}  // namespace tarnholm::server
