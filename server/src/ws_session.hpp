#pragma once
#include "gateway.hpp"
#include "http_server.hpp"

namespace tarnholm::server {

struct WsLimits {
  std::size_t max_frame_bytes = 256 * 1024;
  std::size_t max_queued_bytes = 8 * 1024 * 1024;  // a reader this far behind is cut off
  int idle_seconds = 60;                             // pings keep a quiet connection alive
  int auth_seconds = 15;
};

// Takes over an upgraded HTTP connection and runs the gateway protocol on it.
void start_gateway_session(Gateway& gateway, beast::tcp_stream stream, Request req,
                           WsLimits limits, std::shared_ptr<void> slot = nullptr);

}  // namespace tarnholm::server
