#pragma once
// Who sits in which voice channel, and who may learn of it. One seat per account: joining a
// channel leaves the one before. The gateway tells the roster what happened on its sockets and
// sends the frames the roster makes to the connections it names. When several server processes
// share a bus, each keeps the whole roster; a seat names the process whose connection holds it
// (0 for a lone process), so the seats of a process that went away can be given up together.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage.hpp"

namespace tarnholm::server {

class VoiceRoster {
 public:
  explicit VoiceRoster(Storage& db) : db_(db) {}

  struct Joined {
    bool changed = false;  // false: already there (the new connection now owns the seat)
    Id left = 0;           // the channel given up to join this one, or 0
  };
  // `conn` (of process `owner`) is the connection that holds the seat: its close gives the seat up.
  Joined join(Id user, Id channel, const std::string& name, const Opt& avatar, std::uint64_t conn,
              std::uint64_t owner = 0);
  // Gives the user's seat up; with `conn_only`, only when that connection of process `owner`
  // holds it, and with `only_channel`, only when the seat is in that channel. Returns the channel
  // left, or 0.
  Id leave(Id user, std::uint64_t conn_only = 0, Id only_channel = 0, std::uint64_t owner = 0);
  Id channel_of(Id user);
  std::vector<Id> occupants(Id channel);

  struct Seat {
    Id user;
    std::string name;
    Opt avatar;
    std::uint64_t conn;
    std::uint64_t owner = 0;
  };
  // The seats one process holds (channel, seat), and what it holds now replacing what it held:
  // how processes tell each other their part after a start or a lost link. Both return the
  // channels whose occupants changed.
  std::vector<std::pair<Id, Seat>> held_by(std::uint64_t owner);
  std::vector<Id> replace_held(std::uint64_t owner, const std::vector<std::pair<Id, Seat>>& seats);

  // The `voice_presence` frame of a channel and the rule for who may receive it: those who can
  // see the channel, not the whole server.
  struct Presence {
    nlohmann::json frame;
    ServerRec server;
    ChannelRec channel;
  };
  std::optional<Presence> presence(Id channel);
  bool sees(const ServerRec& server, const ChannelRec& channel, Id user);

  // The `voice_state` answer: every occupied channel the user can see, with its occupants.
  nlohmann::json state_for(Id user);

 private:
  static nlohmann::json occupants_json(const std::vector<Seat>& seats);

  Storage& db_;
  std::mutex mu_;
  std::map<Id, std::vector<Seat>> seats_;  // channel -> occupants, in the order they came
  std::unordered_map<Id, Id> channel_of_;  // user -> channel
};

}  // namespace tarnholm::server
