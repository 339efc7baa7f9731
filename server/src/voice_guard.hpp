#pragma once
// Puts what the media server allows back in line with the server's rights: after a change, the
// occupants of the rooms concerned are listed through the media server's room service and each
// one who may no longer be there is removed, or has its publish right set to what its rights now
// give. Everything is asynchronous; a media server that fails is logged and nothing waits for it.
#include <boost/asio/any_io_executor.hpp>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config.hpp"
#include "storage.hpp"

namespace tarnholm::server {

class VoiceGuard {
 public:
  VoiceGuard(Storage& db, const Config& cfg, boost::asio::any_io_executor ex);

  // The server's voice channels and its priority room.
  void audit_server(Id server);
  // Rooms named outright (channels that are gone, or a whole server's that are).
  void audit_rooms(const std::vector<std::string>& rooms);

 private:
  void audit(const std::string& room);
  // Each occupant the room service listed: removed, or its publish right set, as rights say now.
  void settle(const std::string& room, const std::string& participants);
  void call(const std::string& method, const std::string& room, const std::string& body,
            std::function<void(int status, const std::string& body)> done);

  Storage& db_;
  const Config& cfg_;
  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::set<std::string> queued_;  // rooms whose audit has not started yet: asked twice, done once
};

}  // namespace tarnholm::server
