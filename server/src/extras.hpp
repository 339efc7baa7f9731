#pragma once
// What the server offers beside the REST catalogue and the gateway: uploaded files, the update
// feed, the media-server proxy and the translator adapter.
#include <optional>

#include "api.hpp"
#include "http_server.hpp"

namespace tarnholm::server {

class Extras {
 public:
  Extras(Storage& db, Api& api, const Config& cfg, asio::io_context& io);
  ~Extras();

  // REST rows handled outside the catalogue table (uploads, translation); status 0 = not mine.
  ApiResponse handle(const ApiRequest& req);
  // /uploads/... and /updates/...
  std::optional<Response> serve_files(const Request& req);
  // WebSocket upgrades for /livekit; false = not mine.
  bool upgrade(beast::tcp_stream& stream, Request& req, const std::string& remote);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnholm::server
