/*
 * Accepts TCP connections under a total and a per-address limit and runs one Session for each. A
 * session loops: it reads a header, chooses the body's limit and whether it goes to memory or
 * disk, reads the body, has the handler answer, writes the answer, then reads again or closes. Its
 * callbacks each hold a shared pointer to it, so it lives as long as an operation is pending. The
 * slot counting the connection is freed when its last holder lets go, which after an upgrade is
 * the upgrade handler's side.
 */
#include "http_server.hpp"

#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <iostream>
#include <mutex>
#include <unordered_map>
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

// The peer may already be gone, in which case all such connections count under the one name
// "unknown". An IPv4 peer seen through an IPv6 socket is turned back to its plain IPv4 form, so it
// has one count and one name in either case.
std::string peer_address(tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// One connection, serving one request at a time: the next header is read only after the previous
// answer is written. It must be owned by a shared_ptr before start(), since read() calls
// shared_from_this().
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::string remote, std::shared_ptr<void> slot,
          std::shared_ptr<const HttpServer::Handler> handler,
          std::shared_ptr<const HttpServer::UpgradeHandler> upgrade, HttpLimits limits,
          asio::thread_pool* pool)
      : stream_(std::move(socket)),
        handler_(std::move(handler)),
        upgrade_(std::move(upgrade)),
        limits_(std::move(limits)),
        pool_(pool),
        remote_(std::move(remote)),
        slot_(std::move(slot)) {}

  // A session let go in mid-upload, as when the io_context is destroyed with the read still
  // pending, still removes its partial file here.
  ~Session() { drop_spool(); }

  void start() { read(); }

 private:
  void read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept, as
    // it may already hold the start of the next request.
    parser_.emplace();
    file_parser_.reset();
    spool_.clear();
    // The body limit depends on the target, so it is applied once the header is in.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(limits_.max_header_bytes);
    // One deadline for the whole header, which also bounds how long a kept-alive connection may
    // sit idle between requests.
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  // Everything that depends on the header but must precede the body is settled here, in order:
  // hand-over, preflight, declared length, then where the body goes. Upgrade requests skip the
  // first two and get the default body limit.
  void on_header(beast::error_code ec) {
    if (ec) return on_read(ec);
    if (limits_.taken_over && !beast::websocket::is_upgrade(parser_->get()) && limits_.taken_over(parser_->get())) {
      // The header's deadline would otherwise still be running under the new owner. The stream,
      // parser and buffer are passed as references to this session's members, valid only while the
      // owner pointer is held.
      stream_.expires_never();
      limits_.take_over(stream_, *parser_, buffer_, shared_from_this());
      return;
    }
    std::uint64_t limit = limits_.max_body_bytes;
    std::filesystem::path spool_dir;
    if (limits_.preflight && !beast::websocket::is_upgrade(parser_->get())) {
      auto pre = limits_.preflight(parser_->get(), remote_);
      if (pre.refuse) return write(std::move(*pre.refuse), false);
      if (pre.body_limit) limit = pre.body_limit;
      spool_dir = std::move(pre.spool_dir);
      hold_ = std::move(pre.hold);
    }
    auto length = parser_->content_length();
    // A declared length over the limit is refused before any more is read: with the default of
    // 1048576, a Content-Length of 2000000 gets 413 at once. A chunked body declares no length, so
    // the parser's own limit has to stop it.
    if (length && *length > limit) return on_read(http::error::body_limit);
    // A request without a body is complete already. Leaving here also means that no spool file is
    // made for it, even when preflight named a folder.
    if (parser_->is_done()) return on_read(ec);
    stream_.expires_after(std::chrono::seconds(300));
    if (!spool_dir.empty()) return read_to_file(spool_dir, limit);
    parser_->body_limit(limit);  // chunked bodies
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
      self->on_read(ec2);
    });
  }

  // The body goes to disk as it arrives, so a slow or large upload costs no memory.
  void read_to_file(const std::filesystem::path& dir, std::uint64_t limit) {
    // The counter is shared by sessions that may run on different threads, hence atomic. The
    // process id keeps apart servers that use the same folder.
    static std::atomic<std::uint64_t> counter{0};
    spool_ = dir / ("spool-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // Beast allows changing the body type only before any of the body has been parsed, so this
    // must come before the body read. From here on a set file_parser_ tells on_read that the body
    // is on disk.
    file_parser_.emplace(std::move(*parser_));
    parser_.reset();
    file_parser_->body_limit(limit);
    beast::error_code ec;
    file_parser_->get().body().open(spool_.c_str(), beast::file_mode::write_new, ec);
    if (ec) {
      // write_new fails if the name exists, so after a failed open the path may belong to
      // something else; forgetting it keeps drop_spool from deleting that file.
      spool_.clear();
      return write(error_response(http::status::service_unavailable, "the server cannot take files now"), false);
    }
    http::async_read(stream_, buffer_, *file_parser_, [self = shared_from_this()](beast::error_code ec2, std::size_t) {
      self->on_read(ec2);
    });
  }

  // Closes the file before removing it. Harmless to repeat, and does nothing when no body was
  // spooled.
  void drop_spool() {
    if (file_parser_) file_parser_->get().body().close();
    if (!spool_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(spool_, ignored);
      spool_.clear();
    }
  }

  // Every read ends here, whether it failed, finished or was refused by size. Only the two size
  // errors get an answer; a client that hung up, a timeout or a malformed request goes straight to
  // close().
  void on_read(beast::error_code ec) {
    if (ec) {
      drop_spool();
      hold_.reset();
    }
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

    Request req;
    std::filesystem::path body_file;
    if (file_parser_) {
      auto msg = file_parser_->release();
      // Closed before the handler is given the path, so it finds the complete file. The Request
      // built from the header has an empty body.
      msg.body().close();
      req = Request(std::move(msg.base()));
      file_parser_.reset();
      body_file = spool_;
    } else {
      req = parser_->release();
    }
    if (beast::websocket::is_upgrade(req)) {
      // The deadline set for reading would otherwise cut off the WebSocket later. Stream and slot
      // are moved into the handler, so this session can end without closing the connection or
      // freeing its place. An empty handler means upgrades are not served, and the answer is 404.
      stream_.expires_never();
      if (*upgrade_) {
        (*upgrade_)(std::move(stream_), std::move(req), remote_, std::move(slot_));
        return;
      }
      return write(error_response(http::status::not_found, "not found", req.version()), false);
    }

    if (pool_) {
      // The request is shared because both the pool's work and the later respond() need it. The
      // answer is posted back to the stream's executor, since the stream must not be touched from
      // a pool thread.
      auto shared = std::make_shared<Request>(std::move(req));
      asio::post(*pool_, [self = shared_from_this(), shared, body_file] {
        Reply res = self->answer(*shared, body_file);
        asio::post(self->stream_.get_executor(), [self, shared, res = std::move(res)]() mutable {
          self->respond(*shared, std::move(res));
        });
      });
      return;
    }
    Reply res = answer(req, body_file);
    respond(req, std::move(res));
  }

  // May run on a pool thread, so it uses only members that do not change meanwhile. An exception
  // becomes a 500, and its text goes to the log, not to the client. The body file is removed
  // either way, so a handler that wants to keep it must move it away before returning.
  Reply answer(const Request& req, const std::filesystem::path& body_file) {
    Reply out = [&]() -> Reply {
      try {
        return (*handler_)(req, remote_, body_file);
      } catch (const std::exception& e) {
        std::cerr << "request failed: " << e.what() << "\n";
        return error_response(http::status::internal_server_error, "internal error", req.version());
      }
    }();
    if (!body_file.empty()) {
      std::error_code ignored;
      std::filesystem::remove(body_file, ignored);
    }
    return out;
  }

  void respond(const Request& req, Reply reply) {
    // answer() has dealt with the file, so the path is forgotten. Releasing hold_ here frees the
    // body's share before the answer is sent, however slowly the client reads it.
    spool_.clear();
    hold_.reset();
    Response& res = reply.head;
    res.version(req.version());
    bool keep = req.keep_alive();
    res.keep_alive(keep);
    // The reply, and with it its `keep`, lives until this call returns. By then respond_file has
    // opened the file, so a temporary one may be removed while it is still being sent.
    if (!reply.file.empty()) return respond_file(req, std::move(res), reply.file, keep);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays the GET's
    write(std::move(res), keep);
  }

  // Files are sent from disk a piece at a time, never read whole into memory.
  void respond_file(const Request& req, Response head, const std::filesystem::path& file, bool keep) {
    http::response<http::file_body> res{head.result(), head.version()};
    for (const auto& f : head) res.set(f.name_string(), f.value());
    res.keep_alive(keep);
    beast::error_code ec;
    res.body().open(file.c_str(), beast::file_mode::scan, ec);
    if (ec) return write(error_response(http::status::not_found, "not found", req.version()), keep);
    res.prepare_payload();
    if (req.method() == http::verb::head) {
      // The answer to HEAD takes over the headers, including the Content-Length worked out from
      // the file's size, but has no body.
      Response empty{res.result(), res.version()};
      for (const auto& f : res) empty.set(f.name_string(), f.value());
      return write(std::move(empty), keep);
    }
    // async_write uses the message until it completes, so the callback owns it.
    auto owned = std::make_shared<http::response<http::file_body>>(std::move(res));
    http::async_write(stream_, *owned, [self = shared_from_this(), owned, keep](beast::error_code ec2, std::size_t) {
      if (ec2 || !keep) return self->close();
      self->read();
    });
  }

  void write(Response res, bool keep) {
    auto owned = std::make_shared<Response>(std::move(res));
    if (!keep) owned->keep_alive(false);
    // Only a missing length is filled in. The answer to a HEAD arrives with an empty body and the
    // GET's length, say 120, which recomputing would turn into 0.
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
    // A single deadline for all the draining, not renewed by each read, so a client that keeps
    // sending is still cut off after five seconds.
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
  // Kept across requests: bytes read past the end of one belong to the next.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::file_body>> file_parser_;
  std::shared_ptr<void> hold_;  // the body's share of the room for bodies, until answered
  std::filesystem::path spool_;  // while a body is being written to disk
  std::shared_ptr<const HttpServer::Handler> handler_;
  std::shared_ptr<const HttpServer::UpgradeHandler> upgrade_;
  HttpLimits limits_;
  // Null means that requests are answered directly on the connection's own executor.
  asio::thread_pool* pool_;
  std::string remote_;
  std::shared_ptr<void> slot_;
  std::vector<char> drain_;
};

}  // namespace

// Counts of open connections, shared by the server and every slot given out. The mutex is needed
// because slots may be released on any thread.
struct HttpServer::Slots {
  std::mutex mu;
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> per_address;

  // A place under the limits, given back when the last holder lets go; nothing when full.
  static std::shared_ptr<void> take(const std::shared_ptr<Slots>& self, const std::string& address,
                                    const HttpLimits& limits, bool unlimited) {
    {
      std::lock_guard lock(self->mu);
      if (self->total >= limits.max_connections) return nullptr;
      auto& mine = self->per_address[address];
      // An unlimited address skips only this check; it still counts toward the total. With a limit
      // of 256, the 257th connection is refused.
      if (!unlimited && mine >= limits.max_connections_per_address) {
        // The lookup above created the entry, so a refusal at zero removes it again.
        if (mine == 0) self->per_address.erase(address);
        return nullptr;
      }
      ++mine;
      ++self->total;
    }
    // The pointer only has to be non-null; the deleter does the work and frees no memory. It holds
    // `self`, so the counts outlive the server if connections do. It takes the lock itself, so
    // this stands outside the locked block.
    return std::shared_ptr<void>(self.get(), [self, address](void*) {
      std::lock_guard lock(self->mu);
      --self->total;
      auto it = self->per_address.find(address);
      if (it != self->per_address.end() && --it->second == 0) self->per_address.erase(it);
    });
  }
};

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, Handler handler,
                       UpgradeHandler upgrade, HttpLimits limits, asio::thread_pool* pool)
    : io_(io),
      acceptor_(io),
      accept_pause_(io),
      slots_(std::make_shared<Slots>()),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      upgrade_(std::make_shared<const UpgradeHandler>(std::move(upgrade))),
      limits_(std::move(limits)),
      pool_(pool) {
  // These calls throw on failure, so a port already in use makes the constructor fail.
  // reuse_address has to be set before bind to have effect.
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  accept();
}

// The port actually bound, so an endpoint given with port 0 reports the one the system chose.
std::uint16_t HttpServer::port() const { return acceptor_.local_endpoint().port(); }

// Ends accepting only; open sessions run on. Either an accept or a pause is pending at a given
// time, so both are cancelled.
void HttpServer::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
  accept_pause_.cancel();
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(slots_->mu);
  return slots_->total;
}

void HttpServer::accept() {
  // Each socket gets its own strand, so a session's callbacks never overlap even when several
  // threads run the io_context. The callback holds a bare `this`: the server must outlive it.
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: retrying at once would only spin. Pause, so the sockets
      // being closed meanwhile can give their descriptors back.
      accept_pause_.expires_after(std::chrono::milliseconds(100));
      accept_pause_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    auto remote = peer_address(socket);
    bool unlimited = limits_.unlimited_address && limits_.unlimited_address(remote);
    if (auto slot = Slots::take(slots_, remote, limits_, unlimited)) {
      std::make_shared<Session>(std::move(socket), std::move(remote), std::move(slot), handler_, upgrade_,
                                limits_, pool_)
          ->start();
    } else {
      beast::error_code ignored;
      socket.close(ignored);
    }
    accept();
  });
}

// Sets no Content-Length; respond() or write() adds it before sending.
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
