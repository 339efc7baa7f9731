#include "app.hpp"

#include <boost/asio/thread_pool.hpp>

#include <iostream>
#include <set>

#include "api.hpp"
#include "crypto.hpp"
#include "extras.hpp"
#include "gateway.hpp"
#include "http_server.hpp"
#include "static_files.hpp"
#include "storage.hpp"
#include "ws_session.hpp"

namespace tarnholm::server {
namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
      out += static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
      i += 2;
    } else if (in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[url_decode(part)] = "";
    } else {
      out[url_decode(part.substr(0, eq))] = url_decode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

bool under(std::string_view target, std::string_view prefix) {
  return target == prefix || (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                              (target[prefix.size()] == '/' || target[prefix.size()] == '?'));
}

}  // namespace

struct App::Impl {
  Config cfg;
  asio::io_context io;
  asio::thread_pool pool;
  std::unique_ptr<Storage> db;
  std::unique_ptr<Api> api;
  std::unique_ptr<Gateway> gateway;
  std::unique_ptr<Extras> extras;
  StaticBundle bundle;
  std::set<std::string> origins;
  std::unique_ptr<HttpServer> server;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;

  explicit Impl(Config c)
      : cfg(std::move(c)), pool(static_cast<std::size_t>(cfg.workers)), bundle(cfg.bundle_dir) {
    crypto::init();
    std::filesystem::create_directories(cfg.data_dir);
    std::filesystem::permissions(cfg.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    if (!cfg.bundle_dir.empty() && !bundle.enabled()) {
      throw std::runtime_error("bundle folder " + cfg.bundle_dir.string() + " not found");
    }
    db = open_sqlite_storage(cfg.data_dir / "tarnholm.db");
    std::string key = load_or_create_key(cfg.data_dir / "jwt.key");
    // The gateway needs the API to check tokens and the API needs the gateway to push frames.
    struct Relay : Notifier {
      Gateway* g = nullptr;
      void to_users(const std::vector<Id>& u, const std::string& f) override { g->to_users(u, f); }
      void to_channel(Id c, const std::string& f) override { g->to_channel(c, f); }
      void recheck_server(Id s) override { g->recheck_server(s); }
      void left_server(Id s, Id u, const std::vector<Id>& c) override { g->left_server(s, u, c); }
      bool online(Id u) override { return g->online(u); }
    };
    relay = std::make_unique<Relay>();
    api = std::make_unique<Api>(*db, cfg, key, *relay);
    gateway = std::make_unique<Gateway>(*db, *api);
    gateway->limits.frames_per_second = cfg.gateway_rate;
    gateway->limits.burst = cfg.gateway_rate * 2;
    static_cast<Relay&>(*relay).g = gateway.get();
    extras = std::make_unique<Extras>(*db, *api, cfg, io);

    origins.insert("tarnholm://tarnholm.localhost");
    for (const auto& o : cfg.allowed_origins) origins.insert(o);
    if (!cfg.public_origin.empty()) origins.insert(cfg.public_origin);

    HttpLimits limits;
    std::uint64_t upload_limit = cfg.max_upload_bytes + 64 * 1024;
    limits.body_limit_for = [upload_limit](std::string_view target) -> std::uint64_t {
      if (under(target, "/api/uploads")) return upload_limit;
      // MLS blobs (backups, Welcome batches, key package batches) travel as base64 JSON.
      auto path = target.substr(0, target.find('?'));
      bool mls = under(path, "/api/mls") || under(path, "/api/keys/packages") ||
                 (path.rfind("/api/channels/", 0) == 0 && path.size() > 4 &&
                  path.substr(path.size() - 4) == "/mls");
      return mls ? 8u << 20 : 0;
    };
    auto host = asio::ip::make_address(cfg.listen_host);
    server = std::make_unique<HttpServer>(
        io, tcp::endpoint{host, cfg.listen_port},
        [this](const Request& req, const std::string& remote) { return handle(req, remote); },
        [this](beast::tcp_stream stream, Request req, const std::string& remote) {
          upgrade(std::move(stream), std::move(req), remote);
        },
        limits, &pool);
  }
  std::unique_ptr<Notifier> relay;

  void add_cors(const Request& req, Response& res) {
    auto origin = req[http::field::origin];
    if (origin.empty() || !origins.count(std::string(origin))) return;
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::vary, "Origin");
    res.set(http::field::access_control_max_age, "600");
  }

  Response handle(const Request& req, const std::string& remote) {
    std::string_view target = req.target();
    Response res;
    if (under(target, "/api")) {
      if (req.method() == http::verb::options) {
        res = Response{http::status::no_content, req.version()};
        res.set(http::field::access_control_allow_methods, "GET, POST, PATCH, DELETE, OPTIONS");
        res.set(http::field::access_control_allow_headers, "authorization, content-type");
      } else {
        ApiRequest ar;
        ar.method = std::string(req.method_string());
        auto q = target.find('?');
        ar.path = std::string(target.substr(4, q == std::string_view::npos ? q : q - 4));
        if (q != std::string_view::npos) ar.query = parse_query(target.substr(q + 1));
        ar.body = req.body();
        ar.authorization = std::string(req[http::field::authorization]);
        ar.content_type = std::string(req[http::field::content_type]);
        ar.remote = remote;
        ApiResponse out = extras->handle(ar);
        if (out.status == 0) out = api->handle(ar);
        res = Response{static_cast<http::status>(out.status), req.version()};
        if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
        res.set(http::field::cache_control, "no-store");
        for (auto& [k, v] : out.headers) res.set(k, v);
        res.body() = std::move(out.body);
      }
      add_cors(req, res);
      return res;
    }
    if (auto served = extras->serve_files(req)) {
      add_cors(req, *served);
      return std::move(*served);
    }
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      if (auto r = bundle.serve(req)) return std::move(*r);
    }
    return error_response(http::status::not_found, "not found", req.version());
  }

  void upgrade(beast::tcp_stream stream, Request req, const std::string& remote) {
    std::string_view target = req.target();
    if (under(target, "/gateway")) {
      start_gateway_session(*gateway, std::move(stream), std::move(req), WsLimits{});
      return;
    }
    if (extras->upgrade(stream, req, remote)) return;
    Response res = error_response(http::status::not_found, "not found", req.version());
    res.prepare_payload();
    auto owned = std::make_shared<Response>(std::move(res));
    auto s = std::make_shared<beast::tcp_stream>(std::move(stream));
    http::async_write(*s, *owned, [s, owned](beast::error_code, std::size_t) {
      beast::error_code ec;
      s->socket().shutdown(tcp::socket::shutdown_both, ec);
    });
  }
};

App::App(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

App::~App() {
  stop();
  wait();
}

std::uint16_t App::port() const { return impl_->server->port(); }

void App::start() {
  int n = std::max(1, impl_->cfg.threads);
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

void App::wait() {
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  // Requests still being answered finish before the storage they use goes away.
  impl_->pool.join();
}

void App::stop() {
  asio::post(impl_->io, [this] { impl_->server->stop(); });
  impl_->io.stop();
  impl_->pool.stop();
}

}  // namespace tarnholm::server
