#include "extras.hpp"

#include <boost/beast/websocket.hpp>

#include <cctype>
#include <cstdio>

#include "text_checks.hpp"

namespace tarnholm::server {
namespace websocket = beast::websocket;

namespace {

bool safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return name.find("..") == std::string_view::npos;
}

using Url = HttpUrl;

// Relays one WebSocket between a browser and the media server, message by message.
class WsProxy : public std::enable_shared_from_this<WsProxy> {
 public:
  WsProxy(beast::tcp_stream client, Url upstream, std::string target, std::shared_ptr<void> slot)
      : slot_(std::move(slot)),
        client_(std::move(client)),
        upstream_(asio::make_strand(client_.get_executor())),
        resolver_(client_.get_executor()),
        url_(std::move(upstream)),
        target_(std::move(target)) {}

  void start(Request req) {
    client_.read_message_max(8 * 1024 * 1024);
    upstream_.read_message_max(8 * 1024 * 1024);
    req_ = std::move(req);
    resolver_.async_resolve(url_.host, url_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                              if (ec) return self->reject();
                              beast::get_lowest_layer(self->upstream_).expires_after(std::chrono::seconds(10));
                              beast::get_lowest_layer(self->upstream_).async_connect(
                                  r, [self](beast::error_code ec2, tcp::endpoint) {
                                    if (ec2) return self->reject();
                                    self->upstream_.async_handshake(
                                        self->url_.host + ":" + self->url_.port, self->target_,
                                        [self](beast::error_code ec3) {
                                          if (ec3) return self->reject();
                                          beast::get_lowest_layer(self->upstream_).expires_never();
                                          self->upstream_.set_option(websocket::stream_base::timeout::suggested(
                                              beast::role_type::client));
                                          self->accept_client();
                                        });
                                  });
                            });
  }

 private:
  void reject() {
    auto res = std::make_shared<Response>(error_response(http::status::bad_gateway,
                                                         "the media server cannot be reached"));
    res->prepare_payload();
    http::async_write(beast::get_lowest_layer(client_), *res,
                      [self = shared_from_this(), res](beast::error_code, std::size_t) {
                        beast::error_code ec;
                        beast::get_lowest_layer(self->client_).socket().shutdown(tcp::socket::shutdown_both, ec);
                      });
  }

  void accept_client() {
    client_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    client_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->shut();
      self->pump(self->client_, self->upstream_, self->from_client_, true);
      self->pump(self->upstream_, self->client_, self->from_upstream_, false);
    });
  }

  template <class From, class To>
  void pump(From& from, To& to, beast::flat_buffer& buf, bool client_side) {
    from.async_read(buf, [self = shared_from_this(), &from, &to, &buf, client_side](beast::error_code ec, std::size_t) {
      if (ec) return self->shut();
      to.binary(!from.got_text());
      to.async_write(buf.data(), [self, &from, &to, &buf, client_side](beast::error_code ec2, std::size_t) {
        if (ec2) return self->shut();
        buf.consume(buf.size());
        self->pump(from, to, buf, client_side);
      });
    });
  }

  void shut() {
    if (done_) return;
    done_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(client_).socket().close(ec);
    beast::get_lowest_layer(upstream_).socket().close(ec);
  }

  std::shared_ptr<void> slot_;
  websocket::stream<beast::tcp_stream> client_;
  websocket::stream<beast::tcp_stream> upstream_;
  tcp::resolver resolver_;
  Url url_;
  std::string target_;
  Request req_;
  beast::flat_buffer from_client_, from_upstream_;
  bool done_ = false;
};

}  // namespace

struct Extras::Impl {
  Storage& db;
  const Config& cfg;
  std::filesystem::path uploads;
};

Extras::Extras(Storage& db, const Config& cfg)
    : impl_(new Impl{db, cfg, cfg.uploads_dir()}) {}
Extras::~Extras() = default;

const std::filesystem::path& Extras::uploads_dir() const { return impl_->uploads; }

std::optional<Reply> Extras::serve_files(const Request& req) {
  std::string_view target = req.target();
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (path.rfind("/livekit", 0) == 0 && (path.size() == 8 || path[8] == '/')) {
    auto url = parse_http_url(impl_->cfg.media_url);
    if (!url) return error_response(http::status::service_unavailable, "voice is not set up on this server", req.version());
    try {
      http::request<http::string_body> out{req.method(), url->base + std::string(target.substr(8)), 11};
      for (const auto& f : req) {
        auto name = f.name();
        if (name == http::field::host || name == http::field::connection || name == http::field::content_length ||
            name == http::field::transfer_encoding || name == http::field::upgrade) {
          continue;
        }
        out.set(f.name_string(), f.value());
      }
      out.body() = req.body();
      auto res = http_exchange(*url, std::move(out), 30);
      Response back{res.result(), req.version()};
      for (const auto& f : res) {
        auto name = f.name();
        if (name == http::field::connection || name == http::field::content_length ||
            name == http::field::transfer_encoding) {
          continue;
        }
        back.set(f.name_string(), f.value());
      }
      back.body() = std::move(res.body());
      return back;
    } catch (const std::exception&) {
      return error_response(http::status::bad_gateway, "the media server cannot be reached", req.version());
    }
  }

  if (path.rfind("/uploads/", 0) == 0) {
    if (!get) return error_response(http::status::method_not_allowed, "method not allowed", req.version());
    std::string name(path.substr(9));
    if (!safe_file_name(name)) return error_response(http::status::not_found, "not found", req.version());
    auto rec = impl_->db.misc().upload(name);
    if (!rec) return error_response(http::status::not_found, "not found", req.version());
    auto stored = impl_->uploads / rec->stored_name;
    std::error_code fs_ec;
    if (!std::filesystem::is_regular_file(stored, fs_ec)) {
      return error_response(http::status::not_found, "not found", req.version());
    }
    Response res{http::status::ok, req.version()};
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set(http::field::cache_control, "private, max-age=31536000, immutable");
    if (rec->inline_image) {
      res.set(http::field::content_type, rec->content_type);
    } else {
      // Anything that is not a picture is only ever downloaded, never shown in our origin.
      res.set(http::field::content_type, "application/octet-stream");
      std::string encoded;
      for (unsigned char c : rec->original_name) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
          encoded += static_cast<char>(c);
        } else {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", c);
          encoded += buf;
        }
      }
      res.set(http::field::content_disposition, "attachment; filename*=UTF-8''" + encoded);
    }
    return Reply(std::move(res), stored);
  }

  if (path.rfind("/updates/", 0) == 0) {
    if (!get) return error_response(http::status::method_not_allowed, "method not allowed", req.version());
    std::string name(path.substr(9));
    if (impl_->cfg.updates_dir.empty() || !safe_file_name(name)) {
      return error_response(http::status::not_found, "not found", req.version());
    }
    auto file = impl_->cfg.updates_dir / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      return error_response(http::status::not_found, "not found", req.version());
    }
    Response res{http::status::ok, req.version()};
    bool feed = name == "latest.json";
    res.set(http::field::content_type, feed ? "application/json" : "application/octet-stream");
    res.set(http::field::cache_control, feed ? "no-cache" : "public, max-age=3600");
    res.set("X-Content-Type-Options", "nosniff");
    return Reply(std::move(res), file);
  }
  return std::nullopt;
}

bool Extras::upgrade(beast::tcp_stream& stream, Request& req, const std::string&, std::shared_ptr<void> slot) {
  std::string_view target = req.target();
  if (!(target.rfind("/livekit", 0) == 0 && (target.size() == 8 || target[8] == '/' || target[8] == '?'))) {
    return false;
  }
  auto url = parse_http_url(impl_->cfg.media_url);
  if (!url) return false;
  std::string upstream_target = url->base + std::string(target.substr(8));
  if (upstream_target.empty() || upstream_target[0] != '/') upstream_target = "/" + upstream_target;
  auto proxy = std::make_shared<WsProxy>(std::move(stream), *url, upstream_target, std::move(slot));
  proxy->start(std::move(req));
  return true;
}

}  // namespace tarnholm::server
