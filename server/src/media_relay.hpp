#pragma once
// The media server reached through this server under /livekit, for HTTP and WebSocket alike.
// Anyone may call it (the media server checks its own room tokens), so it never runs on the
// workers that answer REST: every step is asynchronous and cut off by time and size.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "http_server.hpp"

namespace tarnholm::server {

class MediaRelay {
 public:
  // `decorate` adds what every answer of ours carries (CORS for allowed origins).
  using Decorate = std::function<void(const Request& req, Response& res)>;
  // `admit` judges a room token shown on the way in: false = its holder's rights have ended.
  using Admit = std::function<bool(std::string_view token)>;
  MediaRelay(const Config& cfg, Decorate decorate, Admit admit);

  // Whether a request is for the media server.
  static bool mine(std::string_view target);
  // The path and query to ask the media server for, or nothing when the target is not a plain
  // path (empty segments, dot segments, encoded separators, control characters).
  static std::optional<std::string> upstream_target(std::string_view target,
                                                    const std::string& base);
  // The room token a request carries (access_token in the query, or a bearer header).
  static std::string room_token_of(const Request& req);

  // An HTTP request whose header is in: the relay takes the connection over and answers it;
  // `owner` keeps the stream, parser and buffer alive.
  void take(beast::tcp_stream& stream, http::request_parser<http::string_body>& parser,
            beast::flat_buffer& buffer, std::shared_ptr<void> owner);
  // A WebSocket upgrade for /livekit.
  void upgrade(beast::tcp_stream stream, Request req, std::shared_ptr<void> slot);

 private:
  const Config& cfg_;
  Decorate decorate_;
  Admit admit_;
};

}  // namespace tarnholm::server
