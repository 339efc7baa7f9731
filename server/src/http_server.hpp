#pragma once
// A small HTTP/1.1 server on Boost.Beast: keep-alive, body size limits, and a hand-off of
// WebSocket upgrade requests to whoever owns them.
#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarnholm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct HttpLimits {
  std::uint64_t max_body_bytes = 1 << 20;
  std::uint32_t max_header_bytes = 16 * 1024;
  // A larger body limit for some targets (uploads); zero = the default above.
  std::function<std::uint64_t(std::string_view target)> body_limit_for;
};

class HttpServer {
 public:
  // Answers one request. `remote` is the peer's address, for per-address limits and logs.
  using Handler = std::function<Response(const Request& req, const std::string& remote)>;
  // Takes over a connection whose request asked for a WebSocket upgrade.
  using UpgradeHandler =
      std::function<void(beast::tcp_stream stream, Request req, const std::string& remote)>;

  // With a pool, requests are answered on its threads so slow work (password hashing, the
  // database) never stalls the sockets.
  HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, Handler handler,
             UpgradeHandler upgrade = {}, HttpLimits limits = {},
             asio::thread_pool* pool = nullptr);

  std::uint16_t port() const;
  void stop();

 private:
  void accept();

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const UpgradeHandler> upgrade_;
  HttpLimits limits_;
  asio::thread_pool* pool_;
};

Response json_response(http::status status, const std::string& body, unsigned version = 11);
Response error_response(http::status status, const std::string& message, unsigned version = 11);

}  // namespace tarnholm::server
