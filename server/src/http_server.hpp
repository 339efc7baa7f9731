#pragma once
// A small HTTP/1.1 server on Boost.Beast: keep-alive, body size limits, and a hand-off of
// WebSocket upgrade requests to whoever owns them.
#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "text_checks.hpp"

namespace tarnholm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What the server decides once a request's header is in, before any of its body is read.
struct Preflight {
  std::uint64_t body_limit = 0;     // zero = the default limit
  std::optional<Response> refuse;  // answered at once, the body never read (a missing sign-in)
  // Large bodies (uploads) go to a file in this folder instead of memory; the handler gets its
  // path and the file is removed once the answer is made.
  std::filesystem::path spool_dir;
  // Kept until the request is answered: the body's share of the server's room for bodies.
  std::shared_ptr<void> hold;
};

// An answer: a response in memory, or a header whose body is streamed from a file.
struct Reply {
  Reply(Response r) : head(std::move(r)) {}  // NOLINT: every plain response is a reply
  Reply(Response r, std::filesystem::path f) : head(std::move(r)), file(std::move(f)) {}
  Response head;
  std::filesystem::path file;  // empty = the body is in `head`
  // Held until the reply is sent or dropped; a temporary file's owner removes it when let go
  // (an open file keeps its contents until it is closed).
  std::shared_ptr<const void> keep;
};

struct HttpLimits {
  std::uint64_t max_body_bytes = 1 << 20;
  std::uint32_t max_header_bytes = 16 * 1024;
  // Open connections, HTTP and upgraded alike; beyond these a new connection is closed at once.
  std::size_t max_connections = 4000;
  std::size_t max_connections_per_address = 256;
  std::function<bool(const std::string& address)> unlimited_address;  // reverse proxies
  std::function<Preflight(const Request& header, const std::string& remote)> preflight;
  // Requests someone else answers on their own, without the workers (the media pass-through):
  // asked once a header is in; on true `take_over` gets the connection, the header and what was
  // read past it, all kept alive (with the connection's place under the limits) by `owner`.
  std::function<bool(const Request& header)> taken_over;
  std::function<void(beast::tcp_stream& stream, http::request_parser<http::string_body>& parser,
                     beast::flat_buffer& buffer, std::shared_ptr<void> owner)>
      take_over;
};

class HttpServer {
 public:
  // Answers one request. `remote` is the peer's address, for per-address limits and logs;
  // `body_file` is where a spooled body waits (empty when the body is in `req`).
  using Handler = std::function<Reply(const Request& req, const std::string& remote,
                                      const std::filesystem::path& body_file)>;
  // Takes over a connection whose request asked for a WebSocket upgrade. `slot` holds the
  // connection's place under the connection limits: keep it as long as the socket is open.
  using UpgradeHandler = std::function<void(beast::tcp_stream stream, Request req, const std::string& remote,
                                            std::shared_ptr<void> slot)>;

  // With a pool, requests are answered on its threads so slow work (password hashing, the
  // database) never stalls the sockets.
  HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, Handler handler,
             UpgradeHandler upgrade = {}, HttpLimits limits = {},
             asio::thread_pool* pool = nullptr);

  std::uint16_t port() const;
  void stop();
  std::size_t open_connections() const;

  struct Slots;

 private:
  void accept();

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_;
  std::shared_ptr<Slots> slots_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const UpgradeHandler> upgrade_;
  HttpLimits limits_;
  asio::thread_pool* pool_;
};

Response json_response(http::status status, const std::string& body, unsigned version = 11);
Response error_response(http::status status, const std::string& message, unsigned version = 11);

}  // namespace tarnholm::server
