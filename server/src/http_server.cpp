#include "http_server.hpp"

#include <boost/beast/websocket.hpp>

#include <chrono>
#include <limits>
#include <iostream>
#include <optional>
#include <vector>

namespace tarnholm::server {
namespace {

std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const HttpServer::Handler> handler,
          std::shared_ptr<const HttpServer::UpgradeHandler> upgrade, HttpLimits limits,
          asio::thread_pool* pool)
      : stream_(std::move(socket)),
        handler_(std::move(handler)),
        upgrade_(std::move(upgrade)),
        limits_(std::move(limits)),
        pool_(pool) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : ep.address().to_string();
  }

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    // The body limit depends on the target, so it is applied once the header is in.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(limits_.max_header_bytes);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->on_read(ec);
                              std::uint64_t limit = self->limits_.max_body_bytes;
                              if (self->limits_.body_limit_for) {
                                if (auto n = self->limits_.body_limit_for(self->parser_->get().target())) {
                                  limit = n;
                                }
                              }
                              auto length = self->parser_->content_length();
                              if (length && *length > limit) return self->on_read(http::error::body_limit);
                              self->parser_->body_limit(limit);  // chunked bodies
                              if (self->parser_->is_done()) return self->on_read(ec);
                              self->stream_.expires_after(std::chrono::seconds(300));
                              http::async_read(self->stream_, self->buffer_, *self->parser_,
                                               [self](beast::error_code ec2, std::size_t) {
                                                 self->on_read(ec2);
                                               });
                            });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (ec == http::error::body_limit) {
      return write(error_response(http::status::payload_too_large, "request body too large"),
                   false);
    }
    if (ec == http::error::header_limit) {
      return write(error_response(http::status::request_header_fields_too_large,
                                  "request headers too large"),
                   false);
    }
    if (ec) return close();

    Request req = parser_->release();
    if (beast::websocket::is_upgrade(req)) {
      stream_.expires_never();
      if (*upgrade_) {
        (*upgrade_)(std::move(stream_), std::move(req), remote_);
        return;
      }
      return write(error_response(http::status::not_found, "not found", req.version()), false);
    }

    if (pool_) {
      auto shared = std::make_shared<Request>(std::move(req));
      asio::post(*pool_, [self = shared_from_this(), shared] {
        Response res = self->answer(*shared);
        asio::post(self->stream_.get_executor(), [self, shared, res = std::move(res)]() mutable {
          self->respond(*shared, std::move(res));
        });
      });
      return;
    }
    respond(req, answer(req));
  }

  Response answer(const Request& req) {
    try {
      return (*handler_)(req, remote_);
    } catch (const std::exception& e) {
      std::cerr << "request failed: " << e.what() << "\n";
      return error_response(http::status::internal_server_error, "internal error", req.version());
    }
  }

  void respond(const Request& req, Response res) {
    res.version(req.version());
    bool keep = req.keep_alive();
    res.keep_alive(keep);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays the GET's
    write(std::move(res), keep);
  }

  void write(Response res, bool keep) {
    auto owned = std::make_shared<Response>(std::move(res));
    if (owned->find(http::field::content_length) == owned->end()) owned->prepare_payload();
    http::async_write(stream_, *owned,
                      [self = shared_from_this(), owned, keep](beast::error_code ec, std::size_t) {
                        if (ec || !keep) return self->close();
                        self->read();
                      });
  }

  // After our last answer the client may still be sending (an oversize upload refused with 413,
  // say). Closing with unread input makes the kernel reset the connection, and the client then
  // loses the answer before reading it; so read and drop what still comes, for a few seconds.
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(5));
    drain_.resize(16 * 1024);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                beast::error_code ignored;
                                self->stream_.socket().close(ignored);
                                return;
                              }
                              self->drain();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<const HttpServer::Handler> handler_;
  std::shared_ptr<const HttpServer::UpgradeHandler> upgrade_;
  HttpLimits limits_;
  asio::thread_pool* pool_;
  std::string remote_;
  std::vector<char> drain_;
};

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, Handler handler,
                       UpgradeHandler upgrade, HttpLimits limits, asio::thread_pool* pool)
    : io_(io),
      acceptor_(io),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      upgrade_(std::make_shared<const UpgradeHandler>(std::move(upgrade))),
      limits_(std::move(limits)),
      pool_(pool) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  accept();
}

std::uint16_t HttpServer::port() const { return acceptor_.local_endpoint().port(); }

void HttpServer::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
}

void HttpServer::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), handler_, upgrade_, limits_, pool_)->start();
    accept();
  });
}

Response json_response(http::status status, const std::string& body, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = body;
  return res;
}

Response error_response(http::status status, const std::string& message, unsigned version) {
  return json_response(status, "{\"error\":\"" + json_escape(message) + "\"}", version);
}

}  // namespace tarnholm::server
